// The DOM subset: the HTML walk in document order (scripts run, plug-in elements offered to
// the ElementHost), and the elements script reaches through document.getElementById.
#include "hosts/page/Document.h"

#include <cctype>
#include <utility>

#include "hosts/page/Fetch.h"

namespace hosts {

namespace {

// A hidden symbol in the global stash: script can reach neither, so it cannot replace the pointer
// that Document::of casts back.
constexpr const char* kDocumentKey = DUK_HIDDEN_SYMBOL("document");

std::string lowerAscii(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // UTF-8 bytes become where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing attribute and an empty one look the same to callers, so id="" registers no id and
// src="" runs the inline text.
std::string attributeOf(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : "";
}

std::string textOf(const GumboNode* node) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE)
    return node->v.text.text;
  if (node->type != GUMBO_NODE_ELEMENT) return {};
  std::string out;
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) out += textOf(static_cast<const GumboNode*>(kids.data[i]));
  return out;
}

// No type means JavaScript. Anything outside this list, such as "text/vbscript", makes runScript
// skip the element.
bool isScriptType(const std::string& type) {
  std::string t = lowerAscii(type);
  return t.empty() || t == "text/javascript" || t == "application/javascript" || t == "application/ecmascript" ||
         t == "text/ecmascript";
}

}  // namespace

// Names were put in lower case by offerElement, so ask for them in lower case.
std::string ElementInfo::attribute(const std::string& name) const {
  for (const auto& [n, v] : attributes)
    if (n == name) return v;
  return {};
}

Document::Document(Page& page, ElementHost* host, std::string caFile)
    : page_(page), host_(host), caFile_(std::move(caFile)) {
  // Engine callbacks are plain functions without a this pointer; they find their Document through
  // this stored one. It is a raw pointer, so the Document must outlive any script that can call
  // back.
  duk_context* ctx = page.ctx();
  duk_push_global_stash(ctx);
  duk_push_pointer(ctx, this);
  duk_put_prop_string(ctx, -2, kDocumentKey);
  duk_pop(ctx);
}

Document::~Document() {
  if (html_) gumbo_destroy_output(&kGumboDefaultOptions, html_);
}

Document* Document::of(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kDocumentKey);
  auto* d = static_cast<Document*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return d;
}

void Document::load(const std::string& html) {
  // The whole tree exists before any script runs, but ids_ is filled during the walk, so a script
  // finds only the elements that come before it, and itself.
  html_ = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  walk(html_->root);
}

void Document::destroyElements() {
  // Last created goes first. Resetting an embedded element runs its destructor, which for a
  // plug-in means NPP_Destroy.
  for (auto it = elementOrder_.rbegin(); it != elementOrder_.rend(); ++it) elements_[*it].embedded.reset();
  elements_.clear();
}

// Leaves exactly one value on the stack. The first call builds the script value and retains it;
// later calls push the same one, so properties that script added are still there.
void Document::pushElement(GumboNode* node) {
  auto it = elements_.find(node);
  if (it == elements_.end()) {
    // A plain element: one script object per element, so script can keep notes on it.
    elements_[node];
    it = elements_.find(node);
  }
  Element& e = it->second;
  if (e.scriptValue == 0) {
    duk_idx_t before = duk_get_top(page_.ctx());
    if (e.embedded) {
      e.embedded->pushScriptValue(page_);
      // Holds the element to one value whatever it pushed: with 3 values before, the top becomes
      // 4, cutting extras or padding with undefined.
      duk_set_top(page_.ctx(), before + 1);
    } else {
      const GumboElement& el = node->v.element;
      // These properties are a snapshot taken on first access; assigning to them in script does
      // not change the parsed tree.
      duk_push_object(page_.ctx());
      std::string tag = el.tag == GUMBO_TAG_UNKNOWN ? "UNKNOWN" : gumbo_normalized_tagname(el.tag);
      for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      duk_push_string(page_.ctx(), tag.c_str());
      duk_put_prop_string(page_.ctx(), -2, "tagName");
      duk_push_string(page_.ctx(), attributeOf(el, "id").c_str());
      duk_put_prop_string(page_.ctx(), -2, "id");
      duk_push_string(page_.ctx(), textOf(node).c_str());
      duk_put_prop_string(page_.ctx(), -2, "textContent");
    }
    // The value just built stays on the stack as this call's result, hence the return before the
    // push below. A handle of 0 means not built yet.
    e.scriptValue = page_.retainValue(-1);
    return;
  }
  page_.pushValue(e.scriptValue);
}

// An unknown id gives null, as in browsers. The returned 1 tells Duktape that the value on top of
// the stack is the result.
duk_ret_t Document::getElementById(duk_context* ctx) {
  {
    Document* r = of(ctx);
    std::string id = r->page_.describe(0);
    auto it = r->ids_.find(id);
    if (it == r->ids_.end()) {
      duk_push_null(ctx);
    } else {
      r->pushElement(it->second);
    }
  }
  return 1;
}

void Document::runScript(GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (!isScriptType(attributeOf(el, "type"))) return;
  std::string src = attributeOf(el, "src");
  // With a src the inline text is ignored, even when the fetch fails. Fetching blocks the walk,
  // which keeps scripts running in document order.
  if (!src.empty()) {
    std::string url = resolveUrl(page_.location().href, src);
    Fetched f = fetch(url, caFile_);
    if (!f.ok) {
      page_.fail("Failed to load script " + url + ": " + f.error);
      return;
    }
    page_.evaluate(f.body, f.url, false);
    return;
  }
  // The false means no value is wanted, so nothing is popped here, unlike in NPN_Evaluate.
  page_.evaluate(textOf(node), page_.location().href, false);
}

void Document::offerElement(GumboNode* node, bool& handled) {
  const GumboElement& el = node->v.element;
  ElementInfo info;
  info.tag = el.tag == GUMBO_TAG_EMBED ? "embed" : "object";
  // Document order and the original values are kept, because a plug-in receives this list as the
  // argument arrays of NPP_New.
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    auto* a = static_cast<GumboAttribute*>(el.attributes.data[i]);
    info.attributes.emplace_back(lowerAscii(a->name), a->value);
  }
  info.id = info.attribute("id");
  info.type = info.attribute("type");
  std::unique_ptr<EmbeddedElement> made = host_ ? host_->createElement(page_, info) : nullptr;
  // Without a host, or when the host declines, no element entry is made: walk goes on to the
  // children, and script sees a plain element.
  handled = made != nullptr;
  if (made) {
    elements_[node].embedded = std::move(made);
    elementOrder_.push_back(node);
  }
}

void Document::walk(GumboNode* node) {
  if (page_.ending() || node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& el = node->v.element;
  std::string id = attributeOf(el, "id");
  // emplace keeps an existing entry, so with duplicate ids the first in document order wins.
  if (!id.empty()) ids_.emplace(id, node);
  if (el.tag == GUMBO_TAG_SCRIPT) {
    runScript(node);
    return;
  }
  if (el.tag == GUMBO_TAG_EMBED || el.tag == GUMBO_TAG_OBJECT) {
    bool handled = false;
    offerElement(node, handled);
    // An <object> that became something shows no fallback content (often an <embed> for
    // the other browser family), as browsers do.
    if (handled) return;
  }
  // Any child may run a script that ends the page, so ending() is asked again before each one and
  // the rest of the tree is left alone.
  for (unsigned i = 0; i < el.children.length && !page_.ending(); ++i) walk(static_cast<GumboNode*>(el.children.data[i]));
}

}  // namespace hosts
