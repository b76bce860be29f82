#include "hosts/windows/PageWork.h"

#include "platform/win/windows/workwindow.h"

namespace hosts::npapi {

namespace {
platform::win::WorkWindow g_work;
}  // namespace

void openPageWork() { g_work.open(); }

void closePageWork() { g_work.close(); }

bool postPageWork(std::function<void()> work) { return g_work.post(std::move(work)); }

}  // namespace hosts::npapi
