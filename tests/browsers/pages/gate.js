// Steps the browser tests drive through window.BidhavenGate; each is an async function the
// test calls by name with page.evaluate. The page's Content-Security-Policy forbids eval, so a
// callback that worked was delivered without it.
"use strict";
window.received = [];
window.scenario = {
  saved(result) { window.received.push({ event: "saved", result }); },
  uploaded(result) { window.received.push({ event: "uploaded", result }); }
};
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
  async saveAndLoad(size) {
    const gate = window.BidhavenGate;
    const draft = JSON.stringify({ Comment: "x".repeat(size), Attachments: [] });
    const path = await gate.SaveDraft(draft);
    const t = performance.now();
    const loaded = await gate.LoadProposal();
    return { path, ms: performance.now() - t, same: loaded !== null && JSON.parse(loaded).Comment === JSON.parse(draft).Comment,
             length: loaded === null ? -1 : loaded.length };
  },
  async upload(url, serial, approval) {
    return window.BidhavenGate.UploadApproval(url, "POST", serial, approval, "scenario.uploaded");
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
