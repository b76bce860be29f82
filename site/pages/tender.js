// The vendor's side of a tender, as the site's pages script it: choose the signing
// certificate, attach files, keep a draft, and submit a proposal or an abstention through
// the plug-in. Every step is written to the console, which is what the vendor is shown.
var tenderPage = (function () {
  var page = {};
  var approvalId = "17";
  var tenderId = 4021;

  function show(text) { console.log("[page] " + text); }

  // The site embeds both shims; whichever the browser made answers CreatePluginDisp.
  function connect() {
    var ids = ["gate-npapi", "gate-ie"], lastError = "no plug-in element";
    for (var i = 0; i < ids.length; i++) {
      var el = document.getElementById(ids[i]);
      if (!el) continue;
      try {
        el.CreatePluginDisp("Kel.BidhavenHelper", "tenderPage");
        return el;
      } catch (e) {
        lastError = String(e);
      }
    }
    throw new Error("the plug-in is not available: " + lastError);
  }

  function siteAddress() { return window.location.protocol + "//" + window.location.host; }

  function finish(text) {
    show(text);
    window.close();
  }

  function proposal(serial, attachments) {
    return {
      Tender: { Header: { Id: tenderId, Name: "Office chairs 2027", Currency: "ILS" } },
      Vendor: { Id: 311, Number: "514000311", Name: "Demo Furniture Ltd." },
      Signer: { CerificateSerial: serial, Email: "bids@demo-furniture.example" },
      VatPercent: 17.0,
      Items: [
        { Id: "1", Name: "Ergonomic chair", RequiredQuantity: 120.0, ProposedQuantity: 120.0, ProposedPrice: 845.5, Currency: "ILS" },
        { Id: "2", Name: "Meeting chair", RequiredQuantity: 40.0, ProposedQuantity: 40.0, ProposedPrice: 390.0, Currency: "ILS" }
      ],
      Comment: "Delivery within 30 days",
      Attachments: attachments
    };
  }

  page.uploaded = function (result) {
    show("upload outcome: " + JSON.stringify(result));
    finish(result.success ? "submitted: the site confirmed approval " + result.data
                          : "submission failed: " + (result.data && result.data.Message));
  };

  page.submitProposal = function () {
    var gate = connect();
    show("plug-in ready");
    var serial = gate.SelectCertificate();
    if (serial === null || serial === undefined) return finish("no certificate chosen");
    show("certificate " + serial);
    var attachments = [];
    for (var i = 0; i < 2; i++) {
      var info = gate.OpenFileDialog("Attach a document to the proposal", "Documents|*.pdf;*.docx;*.xlsx|All files|*.*");
      if (info === null || info === undefined) return finish("attaching cancelled");
      attachments.push(JSON.parse(info));
      show("attached " + info);
    }
    var draftText = JSON.stringify(proposal(serial, attachments));
    var draftPath = gate.SaveDraft(draftText);
    if (draftPath === null || draftPath === undefined) return finish("draft not saved");
    show("draft saved to " + draftPath);
    var loaded = gate.LoadProposal();
    if (loaded === null || loaded === undefined) return finish("draft not loaded");
    show("draft loaded back " + (loaded === draftText ? "unchanged" : "CHANGED"));
    var sizes = gate.UpdateAttachmentInfos(JSON.stringify(JSON.parse(loaded).Attachments));
    show("attachment sizes " + sizes);
    var approval = {
      Id: approvalId,
      Html: "<html><body><h1>Proposal for tender " + tenderId + "</h1></body></html>",
      Xml: "<proposal tender=\"" + tenderId + "\" vendor=\"311\"/>",
      Json: loaded,
      Type: 0
    };
    show("submitting to " + siteAddress());
    gate.UploadApproval(siteAddress() + "/upload?id=" + approvalId, "POST", serial, JSON.stringify(approval),
                        "tenderPage.uploaded");
    show("upload started");
  };

  page.submitAbstention = function () {
    var gate = connect();
    var serial = gate.SelectCertificate();
    if (serial === null || serial === undefined) return finish("no certificate chosen");
    var abstain = { TenderId: tenderId, VendorId: 311, Reason: "Capacity", Remarks: "We will bid next year",
                    TenderName: "Office chairs 2027" };
    var approval = { Id: "18", Html: "<p>Abstention</p>", Xml: "<abstain/>", Json: JSON.stringify(abstain), Type: 1 };
    show("submitting abstention to " + siteAddress());
    gate.UploadApproval(siteAddress() + "/upload?id=18", "POST", serial, JSON.stringify(approval), "tenderPage.uploaded");
    show("upload started");
  };

  page.run = function (what) {
    try {
      what();
    } catch (e) {
      finish("the page failed: " + e);
    }
  };
  return page;
})();
