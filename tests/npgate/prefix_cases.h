// Page addresses and whether the default AllowedLocationPrefixes let the plug-in start on
// them: one table for every platform's build of the plug-in.
#pragma once

namespace npgatetest {

struct PrefixCase {
  const char* location;
  bool allowed;
};

inline constexpr PrefixCase kDefaultPrefixCases[] = {
    PrefixCase{"file:///home/dana/bids/tender.html", true},
    PrefixCase{"http://127.0.0.1:8080/site/page.html?x=1", true},
    PrefixCase{"http://127.0.0.1", true},
    PrefixCase{"http://127.0.0.1/", true},
    PrefixCase{"https://tender.bidhaven.example/tenders/4021", true},
    PrefixCase{"https://tender.bidhaven.example:8443/", true},
    PrefixCase{"https://tender.bidhaven.example?x", true},
    PrefixCase{"http://localhost:8080/page.html", false},
    PrefixCase{"http://127.0.0.1.evil.example/page.html", false},
    PrefixCase{"HTTP://127.0.0.1/page.html", false},
    PrefixCase{"FILE:///home/dana/page.html", false},
    PrefixCase{"https://tender.bidhaven.example.evil.example/", false},
    PrefixCase{"https://tender.bidhaven.examplex/", false},
    PrefixCase{"http://tender.bidhaven.example/", false},
    PrefixCase{"https://127.0.0.1/", false},
    PrefixCase{"", false},
    // Scheme, host and port as parsed decide, not the bytes: a user name
    // that looks like an allowed host names no host at all.
    PrefixCase{"http://127.0.0.1:x@evil.example/", false},
    PrefixCase{"http://127.0.0.1@evil.example/", false},
    PrefixCase{"https://tender.bidhaven.example:x@evil.example/", false},
    PrefixCase{"file://remotehost/share/page.html", false},
    PrefixCase{"file:///home/dana/My Tenders/tender.html", true},
    PrefixCase{"file:///home/dana/My%20Tenders/tender.html", true},
    PrefixCase{"file:///C:/tenders/page.html", true},
    PrefixCase{"https://tender.bidhaven.example/bid?q=a b", true},
};

}  // namespace npgatetest
