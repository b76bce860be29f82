// The files the vendor chose in one page: through the page's file dialog, or as attachments of
// a draft opened through its draft dialog. The upload's summary marks every other file
// (SendConfirmation.h). Paths are compared in their native, normalised form.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace Kel::Bidhaven::WebPagePlugin {

class ChosenFiles {
 public:
  // A file chosen in the page's file dialog: the AttachementInfo JSON the dialog returned.
  void AddFromFileDialog(std::string_view attachmentJson);
  // Every attachment of a draft the vendor opened (its text as loaded); a draft that is not a
  // proposal adds nothing.
  void AddFromDraft(std::string_view draftText);
  bool Contains(std::string_view path) const;

 private:
  void Add(std::string_view path);
  std::set<std::string> paths_;
};

}  // namespace Kel::Bidhaven::WebPagePlugin
