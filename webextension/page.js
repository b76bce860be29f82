// The page's side: window.BidhavenGate, with the plug-in's methods under the same names, each
// returning a Promise of what the plug-in returns. Failures reject with the host's message.
//   CreatePluginDisp(progId, jsCallbackTarget)
//   SelectCertificate(), LoadProposal(), SaveDraft(json), UpdateAttachmentInfos(json),
//   OpenFileDialog(title, filter)
//   UploadApproval(url, method, serial, approvalJson, completedJsCallback): calls the named
//     callback as the plug-ins do, and resolves with the same CallbackResult.
// Events (BidhavenGate is an EventTarget): "uploadprogress" with detail {callback, built,
// sent, total} while an upload's package is built and sent (total: the package's size once
// built, 0 before; the last event has sent equal to total).
// Arguments are text, numbers, true/false or null (objects go as JSON text); anything else, or
// text that is not valid Unicode (a lone surrogate), is refused before anything is sent, and
// so is a request whose whole message would pass the host's 64 MiB.
// The helper's callbacks arrive as a name (identifiers joined by dots, looked up property by
// property from window) and JSON, parsed and passed to the function: no script text is ever
// evaluated, so pages with a strict Content-Security-Policy work. Only functions the page's own
// script defined are called: each step must be an own data property (nothing reached through a
// prototype, no getter run), and a built-in function (setTimeout, Function...) is refused.
// Every call settles: with its reply, with an error the host could not tie to a call (which
// fails every call sent and not yet answered), or when the helper ends.
// The channel to the extension is a MessagePort handed over once, before any page script runs;
// no other message on the window is taken for it.
(() => {
  "use strict";
  const MAX_REQUEST_BYTES = 64 * 1024 * 1024;
  const gate = new EventTarget();
  const pending = new Map();    // id -> {resolve, reject, sent}
  const uploads = new Map();    // callback name -> [resolve, ...] of UploadApproval calls
  const waiting = [];           // requests sent before the channel arrived
  let parts = [];               // a long reply's text, ahead of the reply (packed: promises of it)
  let backlog = null;           // messages that came while a packed reply was still inflating
  let port = null;
  let nextId = 1;
  // Taken now, before any page script runs.
  const { DecompressionStream, Blob, Response, TextDecoder, atob } = window;
  const fromBase64 = Uint8Array.fromBase64;
  const PACKED = "deflate-base64";
  const { apply } = Reflect;
  const { getOwnPropertyDescriptor } = Object;
  const functionText = Function.prototype.toString;
  const { includes } = String.prototype;
  const isWellFormed = String.prototype.isWellFormed;
  const { stringify } = JSON;
  const encoder = new TextEncoder();
  const encode = TextEncoder.prototype.encode;
  const location = window.location;
  const wellFormed = isWellFormed ? (t) => apply(isWellFormed, t, [])
                                  : (t) => !/[\ud800-\udbff](?![\udc00-\udfff])|(?:^|[^\ud800-\udbff])[\udc00-\udfff]/.test(t);

  // A piece of a long text sent deflated in base64: the promise of the piece.
  async function unpack(base64) {
    if (base64 === "") return "";
    let bytes;
    if (fromBase64) {
      bytes = fromBase64.call(Uint8Array, base64);
    } else {
      const binary = atob(base64);
      bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    }
    const inflated = await new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate-raw"))).arrayBuffer();
    return new TextDecoder().decode(inflated);
  }

  // A function the page's own script put there: own data properties all the way (a prototype's
  // member, such as constructor or __proto__, is not the page's; no getter runs), and not one
  // of the browser's (their text is "[native code]": setTimeout would evaluate its argument).
  function lookup(name) {
    let owner = null, value = window;
    for (const part of name.split(".")) {
      if (value === null || (typeof value !== "object" && typeof value !== "function")) return null;
      const property = getOwnPropertyDescriptor(value, part);
      if (!property || !("value" in property)) return null;
      owner = value;
      value = property.value;
    }
    if (typeof value !== "function") return null;
    let text;
    try {
      text = apply(functionText, value, []);
    } catch (e) {
      return null;
    }
    return apply(includes, text, ["[native code]"]) ? null : { owner, fn: value };
  }

  function deliver(name, json) {
    const target = lookup(name);
    const args = json === "" ? [] : [JSON.parse(json)];
    if (target) {
      try {
        target.fn.apply(target.owner, args);
      } catch (e) {
        console.error(e);
      }
    } else {
      console.error("Bidhaven: no function of the page's own named " + name + " for the helper's callback");
    }
    const waiters = uploads.get(name);
    if (waiters && waiters.length) {
      waiters.shift()(args[0]);
      if (!waiters.length) uploads.delete(name);
    }
  }

  // Messages are taken in the order they came: while a packed reply's pieces still inflate
  // (each began as its part arrived), what comes after it waits.
  function take(m) {
    if (backlog) backlog.push(m);
    else received(m);
  }

  function received(m) {
    if (!m || typeof m !== "object") return;
    if (m.type === "part") {
      if (typeof m.data !== "string") return;
      if (m.encoding === PACKED) {
        const piece = unpack(m.data);
        piece.catch(() => {});  // seen when the reply comes; its reply may never come
        parts.push(piece);
      } else {
        parts.push(m.data);
      }
      return;
    }
    if (typeof m.partsOf === "string") {
      const ahead = parts;
      parts = [];
      if (ahead.length !== m.parts || typeof m[m.partsOf] !== "string") {
        console.error("Bidhaven: a long reply arrived incomplete");
        if (m.type !== "result") return;
        m = { type: "error", id: m.id, message: "The helper's reply arrived incomplete" };
      } else if (m.encoding === PACKED) {
        ahead.push(unpack(m[m.partsOf]));
        backlog = [];
        Promise.all(ahead).then((pieces) => {
          m[m.partsOf] = pieces.join("");
          return m;
        }, (e) => {
          console.error("Bidhaven: a long reply could not be unpacked: " + e);
          return m.type === "result" ? { type: "error", id: m.id, message: "The helper's reply arrived damaged" } : null;
        }).then((whole) => {
          try {
            if (whole) handle(whole);
          } finally {
            const later = backlog;
            backlog = null;
            for (const next of later) take(next);
          }
        });
        return;
      } else {
        ahead.push(m[m.partsOf]);
        m[m.partsOf] = ahead.join("");
      }
    } else if (parts.length) {
      parts = [];  // parts whose reply never came: the host ended mid-reply
    }
    handle(m);
  }

  function handle(m) {
    if (m.type === "error" && (m.id === null || m.id === undefined)) {
      // An error the host could not tie to a call (a request it could not read): it belongs to
      // one of the calls sent and not yet answered, and none of them will be answered now.
      for (const [id, p] of pending) {
        if (!p.sent) continue;
        pending.delete(id);
        p.reject(new Error(m.message));
      }
    } else if (m.type === "result" || m.type === "error") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.type === "result") p.resolve(m.value);
      else p.reject(new Error(m.message));
    } else if (m.type === "callback") {
      deliver(m.name, m.json);
    } else if (m.type === "progress") {
      gate.dispatchEvent(new CustomEvent("uploadprogress", { detail: { callback: m.callback, built: m.built, sent: m.sent, total: m.total } }));
    } else if (m.type === "closed") {
      for (const p of pending.values()) p.reject(new Error(m.message));
      pending.clear();
    }
  }

  // Why these arguments cannot be sent, or nothing.
  function refusal(args) {
    for (const a of args) {
      if (a === null || typeof a === "boolean" || typeof a === "number") continue;
      if (typeof a !== "string") {
        return "The helper takes text, numbers, true/false or null as arguments; pass an object or array as JSON text";
      }
      if (!wellFormed(a)) return "An argument is not valid text (it holds a lone surrogate)";
    }
    return null;
  }

  // The whole message the host reads: the request with the address the extension adds (the
  // page's own). Escapes take up to six bytes a character, UTF-8 three; counted exactly only
  // when that bound is over the limit.
  function tooLarge(request) {
    const url = location.href;
    let bound = 256 + (url.length + request.method.length) * 6;
    for (const a of request.args) bound += typeof a === "string" ? a.length * 6 + 3 : 32;
    if (bound <= MAX_REQUEST_BYTES) return false;
    const whole = { id: request.id, type: "call", url, method: request.method, args: request.args };
    return apply(encode, encoder, [stringify(whole)]).length > MAX_REQUEST_BYTES;
  }

  function call(method, args) {
    return new Promise((resolve, reject) => {
      const request = { id: nextId++, method, args: args.map((a) => (a === undefined ? null : a)) };
      const refused = refusal(request.args);
      if (refused) {
        reject(new Error(refused));
        return;
      }
      // The host refuses messages above 64 MiB (and Chromium will not send them); say so first.
      if (tooLarge(request)) {
        reject(new Error("The request is larger than 64 MiB"));
        return;
      }
      const entry = { resolve, reject, sent: false };
      pending.set(request.id, entry);
      if (port) {
        entry.sent = true;
        port.postMessage(request);
      } else {
        waiting.push(request);
      }
    });
  }

  const methods = ["CreatePluginDisp", "SelectCertificate", "LoadProposal", "SaveDraft", "UpdateAttachmentInfos",
                   "OpenFileDialog"];
  for (const name of methods) gate[name] = (...args) => call(name, args);
  gate.UploadApproval = (url, method, serial, approvalJson, completedJsCallback) => {
    const name = completedJsCallback === undefined || completedJsCallback === null ? "" : String(completedJsCallback);
    return new Promise((resolve, reject) => {
      if (!uploads.has(name)) uploads.set(name, []);
      const waiters = uploads.get(name);
      waiters.push(resolve);
      call("UploadApproval", [url, method, serial, approvalJson, completedJsCallback]).catch((e) => {
        const i = waiters.indexOf(resolve);
        if (i >= 0) waiters.splice(i, 1);
        reject(e);
      });
    });
  };
  Object.freeze(gate);

  function handshake(e) {
    if (e.source !== window || !e.data || e.data.bidhavenChannel !== true || e.ports.length !== 1 || port) return;
    e.stopImmediatePropagation();
    window.removeEventListener("message", handshake, true);
    port = e.ports[0];
    port.onmessage = (m) => take(m.data);
    for (const r of waiting.splice(0)) {
      const entry = pending.get(r.id);
      if (entry) entry.sent = true;
      port.postMessage(r);
    }
  }
  window.addEventListener("message", handshake, true);
  Object.defineProperty(window, "BidhavenGate", { value: gate, enumerable: false, configurable: false, writable: false });
})();
