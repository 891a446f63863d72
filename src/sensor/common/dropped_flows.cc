// Dropped-flows table: endpoints of the configured collectors.
#include "sensor/common/dropped_flows.h"

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "sensor/common/hashtable.h"
#include "sensor/common/sensor_log.h"

namespace {

// Fixed bucket count for hashtable_create; the one table is then reused by clear and keep_only.
constexpr int kDroppedFlowsBuckets = 1024;

hashtable_t *dropped_flows_ht = nullptr;
std::mutex dropped_flows_mt;
// Entries in the table, readable without the lock: an empty table needs no look-up.
std::atomic<uint32_t> s_dropped_flows_count{0};

// The table holds IPv4 endpoints only; the export scan checks IPv4 flows.
bool ipv4_key(const sockaddr *address, sock_ipv4_key *key) {
  // Null and non-IPv4 addresses are refused: insert returns -1 for them and keep_only skips them.
  if (address == nullptr || address->sa_family != AF_INET) {
    return false;
  }
  const auto *in = reinterpret_cast<const sockaddr_in *>(address);
  key->ipaddr = in->sin_addr.s_addr;
  key->port = ntohs(in->sin_port);
  return true;
}

}  // namespace

// Returns 0 and does nothing: the std::mutex needs no run-time set-up.
int init_dropped_flows_mt() { return 0; }

int dropped_flows_ht_init() {
  init_dropped_flows_mt();
  std::lock_guard<std::mutex> guard(dropped_flows_mt);
  // A repeated call keeps the existing table; -1 comes only when hashtable_create returns null.
  if (dropped_flows_ht == nullptr) {
    dropped_flows_ht = hashtable_create(kDroppedFlowsBuckets);
  }
  return dropped_flows_ht == nullptr ? -1 : 0;
}

void dropped_flows_ht_destroy() {
  std::lock_guard<std::mutex> guard(dropped_flows_mt);
  if (dropped_flows_ht != nullptr) {
    hashtable_destroy(dropped_flows_ht);
    dropped_flows_ht = nullptr;
    // The count is reset together with the table, so the lock-free check in find_either sees an
    // empty table.
    s_dropped_flows_count = 0;
  }
}

void dropped_flows_ht_clear() {
  std::lock_guard<std::mutex> guard(dropped_flows_mt);
  if (dropped_flows_ht != nullptr) {
    hashtable_clear_all(dropped_flows_ht);
    s_dropped_flows_count = 0;
  }
}

int dropped_flows_ht_find(const sock_ipv4_key *key) {
  std::lock_guard<std::mutex> guard(dropped_flows_mt);
  if (dropped_flows_ht == nullptr || key == nullptr) {
    return -1;
  }
  return hashtable_find(dropped_flows_ht, key, sizeof(*key)) != nullptr ? 0 : -1;
}

int dropped_flows_ht_find_either(const sock_ipv4_key *a, const sock_ipv4_key *b) {
  // Lock-free early exit: while no collector endpoint is stored, no flow pays for the mutex.
  if (s_dropped_flows_count == 0) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(dropped_flows_mt);
  if (dropped_flows_ht == nullptr) {
    return -1;
  }
  // Short-circuit: b is looked up only when a is absent, and a null key counts as absent.
  if ((a != nullptr && hashtable_find(dropped_flows_ht, a, sizeof(*a)) != nullptr) ||
      (b != nullptr && hashtable_find(dropped_flows_ht, b, sizeof(*b)) != nullptr)) {
    return 0;
  }
  return -1;
}

int dropped_flows_ht_insert(const sockaddr *address, const char *host, const char *port) {
  sock_ipv4_key key{};
  if (!ipv4_key(address, &key)) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(dropped_flows_mt);
  // With no table (before init or after destroy), the insert fails and is logged like any failed
  // insert.
  if (dropped_flows_ht == nullptr || hashtable_insert(dropped_flows_ht, &key, sizeof(key), nullptr) == nullptr) {
    pr_level(LOG_LVL_ERR, "Unable to insert key<%s/%s> to hashtable\n", host, port);
    return -1;
  }
  // Taken from the table's own count under the lock rather than incremented, so it follows
  // whatever the table did with the key.
  s_dropped_flows_count = dropped_flows_ht->count;
  pr_level(LOG_LVL_DEBUG, "Inserted key<%s/%s> (<0x%x/0x%x>) to hashtable\n", host, port, key.ipaddr, key.port);
  return 0;
}

// Example: table {A, B, C}, addresses {B, D} gives kept {B}. D is not added because only keys
// already present are kept.
void dropped_flows_ht_keep_only(const sockaddr_storage *addresses, int count) {
  std::vector<sock_ipv4_key> kept;
  std::lock_guard<std::mutex> guard(dropped_flows_mt);
  if (dropped_flows_ht == nullptr) {
    return;
  }
  for (int i = 0; i < count; i++) {
    sock_ipv4_key key{};
    if (ipv4_key(reinterpret_cast<const sockaddr *>(&addresses[i]), &key) &&
        hashtable_find(dropped_flows_ht, &key, sizeof(key)) != nullptr) {
      kept.push_back(key);
    }
  }
  // The clear and the reinsert happen within one hold of the lock, so no look-up finds B missing.
  hashtable_clear_all(dropped_flows_ht);
  for (const sock_ipv4_key &key : kept) {
    if (hashtable_insert(dropped_flows_ht, &key, sizeof(key), nullptr) == nullptr) {
      pr_level(LOG_LVL_ERR, "Unable to keep key<0x%x/0x%x> in hashtable\n", key.ipaddr, key.port);
    }
  }
  // Refreshed from the table, so an endpoint whose reinsert failed is not counted.
  s_dropped_flows_count = dropped_flows_ht->count;
}
