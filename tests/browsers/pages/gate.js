// Steps the browser tests drive through window.BidhavenGate; each is an async function the
// test calls by name with page.evaluate. The page's Content-Security-Policy forbids eval, so a
// callback that worked was delivered without it.
"use strict";
window.received = [];
// Script errors of the page (a callback text evaluated as script would show here).
window.pageErrors = [];
window.addEventListener("error", (e) => window.pageErrors.push(String(e.message)));
window.scenario = {
  saved(result) { window.received.push({ event: "saved", result }); },
  uploaded(result) { window.received.push({ event: "uploaded", result }); }
};
// Drafts of about `size` characters, the same on every run (a fixed seed).
window.drafts = (() => {
  let seed = 0;
  const random = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), seed | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
  return {
    repeated: (size) => JSON.stringify({ Comment: "x".repeat(size), Attachments: [] }),
    random(size) {
      seed = 7;
      const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,;:-+*/()";
      return JSON.stringify({ Comment: Array.from({ length: size }, () => pick(alphabet)).join(""), Attachments: [] });
    },
    items(size) {
      seed = 2027;
      const syllables = "ba be bi bo bu ca ce ci co da de di do fa fe fi ga ge go ka ke ki ko la le li lo lu ma me mi mo " +
                        "na ne ni no pa pe pi po ra re ri ro sa se si so ta te ti to va ve vi za zo";
      const parts = syllables.split(" ");
      const vocabulary = Array.from({ length: 3000 }, () => {
        let w = "";
        for (let n = 1 + Math.floor(random() * 4); n > 0; n--) w += pick(parts);
        return w;
      });
      // Common words far more often than rare ones, as in any text.
      const words = (n) => Array.from({ length: n }, () => vocabulary[Math.floor(vocabulary.length * random() ** 3)]).join(" ");
      const two = (n) => String(n).padStart(2, "0");
      const items = [];
      const draft = { Tender: { Header: { Id: 4711, Name: "Framework supply 2027", Currency: "ILS" } },
                      Vendor: { Id: 311, Number: "514000311", Name: "Demo Furniture Ltd." }, VatPercent: 17.0,
                      Items: items, Comment: words(40), Attachments: [] };
      for (let length = JSON.stringify(draft).length; length < size;) {
        const quantity = 1 + Math.floor(random() * 500);
        const item = {
          Id: String(items.length + 1), CatalogNumber: String(10000000 + Math.floor(random() * 89999999)),
          Name: words(2 + Math.floor(random() * 4)), Description: words(10 + Math.floor(random() * 30)),
          MinimalPercent: Math.floor(random() * 20), RequiredQuantity: quantity,
          UnitOfMeasure: pick(["unit", "box", "kg", "m", "m2", "litre", "set", "pair", "hour"]),
          SupplyDate: `2027-${two(1 + Math.floor(random() * 12))}-${two(1 + Math.floor(random() * 28))}T00:00:00`,
          SupplyLocation: pick(["Central warehouse", "North district office", "Harbour depot", "Main campus"]),
          QualityLevel: pick(["A", "B", "C"]), ProposedQuantity: quantity,
          ProposedPrice: Math.round(random() * 10000000) / 100, Currency: "ILS"
        };
        items.push(item);
        length += JSON.stringify(item).length + 1;
      }
      return JSON.stringify(draft);
    }
  };
})();
window.steps = {
  async connect() {
    const gate = window.BidhavenGate;
    if (!gate) return { gate: false };
    const out = { gate: true };
    try {
      await gate.UpdateAttachmentInfos("[]");
      out.before = "resolved";
    } catch (e) {
      out.before = e.message;
    }
    out.created = await gate.CreatePluginDisp("Kel.BidhavenHelper", "scenario");
    try {
      await gate.CreatePluginDisp("Kel.BidhavenHelper", "scenario");
      out.second = "resolved";
    } catch (e) {
      out.second = e.message;
    }
    out.attachments = await gate.UpdateAttachmentInfos("[]");
    return out;
  },
  async createAndLoad() {
    // Each call's outcome, whether it resolved or rejected.
    const settle = (p) => p.then((value) => ({ resolved: true, value }), (e) => ({ resolved: false, error: e.message }));
    const gate = window.BidhavenGate;
    if (!gate) return { gate: false };
    const created = await settle(gate.CreatePluginDisp("Kel.BidhavenHelper", "scenario"));
    return { gate: true, created, loaded: await settle(gate.LoadProposal()) };
  },
  async roundTrips(n) {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await window.BidhavenGate.UpdateAttachmentInfos("[]");
      times.push(performance.now() - t);
    }
    return times;
  },
  // kind: "repeated" (one letter: deflates to almost nothing), "items" (many item lines, as a
  // large tender's draft has) or "random" (text that does not deflate).
  async saveAndLoad(size, kind = "repeated") {
    const gate = window.BidhavenGate;
    const draft = window.drafts[kind](size);
    const path = await gate.SaveDraft(draft);
    const t = performance.now();
    const loaded = await gate.LoadProposal();
    return { path, ms: performance.now() - t, same: loaded !== null && loaded === draft,
             length: loaded === null ? -1 : loaded.length };
  },
  async upload(url, serial, approval) {
    return window.BidhavenGate.UploadApproval(url, "POST", serial, approval, "scenario.uploaded");
  },
  // Whether `promise` settles within `ms`, and how.
  async within(promise, ms) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ settled: false }), ms); });
    const outcome = await Promise.race([
      promise.then((value) => ({ settled: true, resolved: true, value }),
                   (e) => ({ settled: true, resolved: false, error: e.message })),
      late]);
    clearTimeout(timer);
    return outcome;
  },
  // Calls that must settle at once without reaching the helper: arguments that are not scalars
  // or not valid text, and a request whose whole message (with the address the extension adds)
  // is over 64 MiB though its own part is not.
  async refusedArguments() {
    const gate = window.BidhavenGate;
    const limit = 64 * 1024 * 1024;
    const cases = {
      loneSurrogate: () => gate.SaveDraft("draft \ud800 text"),
      object: () => gate.SaveDraft({ Comment: "x" }),
      array: () => gate.UpdateAttachmentInfos(new Array(1000).fill({})),
      // {"id":n,"method":"SaveDraft","args":["..."]} is about 45 bytes: just under the limit.
      wholeMessage: () => gate.SaveDraft("x".repeat(limit - 60)),
    };
    const out = {};
    for (const [name, start] of Object.entries(cases)) out[name] = await window.steps.within(start(), 20000);
    return out;
  },
  // UploadApproval to an address the helper refuses: its callback comes at once, with the
  // failure, under the name the page gave.
  async callbackNamed(name) {
    return window.steps.within(window.BidhavenGate.UploadApproval("https://elsewhere.example/approvals", "POST", "",
                                                                  "{}", name), 30000);
  },
  parentChannel() {
    // A frame of another origin reaches nothing of its parent's.
    try {
      return String(typeof window.parent.BidhavenGate);
    } catch (e) {
      return "blocked: " + e.name;
    }
  }
};
