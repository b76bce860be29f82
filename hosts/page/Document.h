// The DOM subset: the HTML walk in document order (scripts run, plug-in elements offered to
// the ElementHost), and the elements script reaches through document.getElementById.
#pragma once

#include <gumbo.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hosts/PageCore.h"

namespace hosts {

class Document {
 public:
  // Script src= addresses are fetched with `caFile` for https. Script finds the document
  // through the engine (which must be started).
  Document(Page& page, ElementHost* host, std::string caFile);
  ~Document();  // frees the parsed HTML
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses the page's HTML and walks it until the end or until the page ends.
  void load(const std::string& html);
  // Destroys the embedded elements, last first (at unload, before the engine goes).
  void destroyElements();

  // document.getElementById.
  static duk_ret_t getElementById(duk_context* ctx);

 private:
  struct Element {
    std::unique_ptr<EmbeddedElement> embedded;
    Page::ValueRef scriptValue = 0;  // 0 until script first reached it
  };
  static Document* of(duk_context* ctx);
  void walk(GumboNode* node);
  void runScript(GumboNode* node);
  void offerElement(GumboNode* node, bool& handled);
  void pushElement(GumboNode* node);

  Page& page_;
  ElementHost* host_;
  std::string caFile_;
  GumboOutput* html_ = nullptr;
  std::unordered_map<std::string, GumboNode*> ids_;  // ids of elements reached so far, first wins
  std::map<GumboNode*, Element> elements_;
  std::vector<GumboNode*> elementOrder_;
};

}  // namespace hosts
