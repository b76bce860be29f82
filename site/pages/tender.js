// The vendor's side of a tender, as the site's pages script it: choose the signing
// certificate, attach files, keep a draft, and submit a proposal or an abstention through
// the plug-in or the browser extension. Every step is written to the console, which is what
// the vendor is shown.
var tenderPage = (function () {
  var page = {};
  var approvalId = "17";
  var tenderId = 4021;

  function show(text) { console.log("[page] " + text); }

  // The gate the page talks to, one form for every browser: gate.call(method, args, done)
  // ends with done(error, value). A plug-in (the <embed> or the <object>, whichever the
  // browser made) answers at once; the browser extension's BidhavenGate answers through a
  // Promise. Old script engines have no Promise, so the steps below are written as
  // continuations.
  function pluginGate(el) {
    return {
      call: function (method, a, done) {
        var value;
        try {
          // The exact number of arguments: the helper counts them.
          switch (a.length) {
            case 0: value = el[method](); break;
            case 1: value = el[method](a[0]); break;
            case 2: value = el[method](a[0], a[1]); break;
            default: value = el[method](a[0], a[1], a[2], a[3], a[4]); break;
          }
        } catch (e) {
          return done(e);
        }
        done(null, value);
      }
    };
  }

  function extensionGate(ext) {
    return {
      call: function (method, a, done) {
        var answer = ext[method].apply(ext, a);
        if (method === "UploadApproval") {
          // Its outcome comes through the named callback, as with the plug-ins.
          answer.then(null, function (e) { finish("the page failed: " + e.message); });
          return done(null, null);
        }
        answer.then(function (value) { done(null, value); }, function (e) { done(e); });
      }
    };
  }

  function connect(done) {
    var ids = ["gate-npapi", "gate-ie"], lastError = "no plug-in element";
    for (var i = 0; i < ids.length; i++) {
      var el = document.getElementById(ids[i]);
      if (!el) continue;
      try {
        el.CreatePluginDisp("Kel.BidhavenHelper", "tenderPage");
        return done(null, pluginGate(el));
      } catch (e) {
        lastError = String(e);
      }
    }
    if (window.BidhavenGate) {
      var gate = extensionGate(window.BidhavenGate);
      // Only the extension tells how an upload goes; the vendor hears when all of it is sent.
      window.BidhavenGate.addEventListener("uploadprogress", function (e) {
        var d = e.detail;
        if (d.total > 0 && d.sent === d.total) show("package sent: " + d.total + " bytes");
      });
      return gate.call("CreatePluginDisp", ["Kel.BidhavenHelper", "tenderPage"], function (e) {
        done(e ? new Error("the helper is not available: " + e.message) : null, gate);
      });
    }
    done(new Error("the plug-in is not available: " + lastError));
  }

  // Runs gate.call and goes on with next(value); a failure ends the page.
  function step(gate, method, a, next) {
    gate.call(method, a, function (e, value) {
      if (e) return finish("the page failed: " + e);
      next(value);
    });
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
    connect(function (e, gate) {
      if (e) return finish("the page failed: " + e);
      show("plug-in ready");
      step(gate, "SelectCertificate", [], function (serial) {
        if (serial === null || serial === undefined) return finish("no certificate chosen");
        show("certificate " + serial);
        attach(gate, [], function (attachments) { draft(gate, serial, attachments); });
      });
    });
  };

  function attach(gate, attachments, next) {
    if (attachments.length === 2) return next(attachments);
    step(gate, "OpenFileDialog", ["Attach a document to the proposal", "Documents|*.pdf;*.docx;*.xlsx|All files|*.*"],
         function (info) {
           if (info === null || info === undefined) return finish("attaching cancelled");
           attachments.push(JSON.parse(info));
           show("attached " + info);
           attach(gate, attachments, next);
         });
  }

  function draft(gate, serial, attachments) {
    var draftText = JSON.stringify(proposal(serial, attachments));
    step(gate, "SaveDraft", [draftText], function (draftPath) {
      if (draftPath === null || draftPath === undefined) return finish("draft not saved");
      show("draft saved to " + draftPath);
      step(gate, "LoadProposal", [], function (loaded) {
        if (loaded === null || loaded === undefined) return finish("draft not loaded");
        show("draft loaded back " + (loaded === draftText ? "unchanged" : "CHANGED"));
        step(gate, "UpdateAttachmentInfos", [JSON.stringify(JSON.parse(loaded).Attachments)], function (sizes) {
          show("attachment sizes " + sizes);
          var approval = {
            Id: approvalId,
            Html: "<html><body><h1>Proposal for tender " + tenderId + "</h1></body></html>",
            Xml: "<proposal tender=\"" + tenderId + "\" vendor=\"311\"/>",
            Json: loaded,
            Type: 0
          };
          show("submitting to " + siteAddress());
          step(gate, "UploadApproval", [siteAddress() + "/upload?id=" + approvalId, "POST", serial,
                                        JSON.stringify(approval), "tenderPage.uploaded"], function () {
            show("upload started");
          });
        });
      });
    });
  }

  page.submitAbstention = function () {
    connect(function (e, gate) {
      if (e) return finish("the page failed: " + e);
      step(gate, "SelectCertificate", [], function (serial) {
        if (serial === null || serial === undefined) return finish("no certificate chosen");
        var abstain = { TenderId: tenderId, VendorId: 311, Reason: "Capacity", Remarks: "We will bid next year",
                        TenderName: "Office chairs 2027" };
        var approval = { Id: "18", Html: "<p>Abstention</p>", Xml: "<abstain/>", Json: JSON.stringify(abstain), Type: 1 };
        show("submitting abstention to " + siteAddress());
        step(gate, "UploadApproval", [siteAddress() + "/upload?id=18", "POST", serial, JSON.stringify(approval),
                                      "tenderPage.uploaded"], function () {
          show("upload started");
        });
      });
    });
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
