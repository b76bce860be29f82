// Enumerations of the tender model. The underlying type is a signed 32-bit integer and any
// such value is kept, also one that names no member (7 in ApprovalType reads and writes as
// 7). Member names are wire values and keep their exact spelling (`Absatin`).
#pragma once

#include <cstdint>

namespace Kel::Bidhaven::Entities {

enum class ApprovalType : int32_t { Proposal = 0, Absatin = 1 };

enum class PriorityProductTypes : int32_t { Unset = 0, Services = 1, Goods = 2 };

// 0 is the real member A, not Unset: a fresh or absent field holds A.
enum class PriorityAreas : int32_t { Unset = -1, A = 0, B = 1, Frontier = 2, Jerusalem = 3 };

// 0 is the real member Citizen, not Unset.
enum class CitizenshipStatuses : int32_t { Unset = -1, Citizen = 0, PermanentResident = 1, RegisteredCorporation = 2 };

}  // namespace Kel::Bidhaven::Entities
