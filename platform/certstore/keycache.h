// The process-wide cache of unlocked private keys (keys.cpp), keyed by where a key lives.
#pragma once

#include <openssl/types.h>

#include <string>

namespace platform::certstore {

// A new reference to the cached key, or nullptr.
EVP_PKEY* cachedKey(const std::string& id);
// Keeps a reference of its own to key.
void cacheKey(const std::string& id, EVP_PKEY* key);
void evictKey(const std::string& id);

}  // namespace platform::certstore
