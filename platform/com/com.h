// Everything of the COM and OLE Automation stand-in in one include.
#pragma once

#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/guid.h"
#include "platform/com/interfaces.h"
#include "platform/com/marshal.h"
#include "platform/com/objecthandles.h"
#include "platform/com/result.h"
#include "platform/com/text.h"
#include "platform/com/typeinfo.h"
#include "platform/com/unique.h"
#include "platform/com/variant.h"
