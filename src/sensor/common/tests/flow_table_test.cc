/*
 * Checks the flow table and the code it rests on: the word hash and the direction-free key hash
 * (one at a time and eight at once), table sizing and idle-timeout arithmetic, insertion into
 * bucket chains under the record and chain caps, the per-bucket hot line that mirrors each chain,
 * walks that free records, and how records and their cold parts come back zeroed. FlowTableTest
 * builds a fresh 65536-bucket table in SetUp and destroys it in TearDown, and every test body that
 * touches the table holds flow_table_mutex. Tests share the globals sensor_conf.erspan_mode,
 * total_number_flows, pkt_stat and htable_stats, so a test that forces one of them puts it back
 * before it ends. handle_frame rebuilds the table on each call, so the two ways of handling a
 * frame can be compared from the same empty start.
 */
#include "sensor/common/flow_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "flow_keys.h"
#include "sensor/common/jhash.h"
#include "sensor/common/packet_parse.h"
#include "pcap_writer.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"

namespace {

// Builds an IPv4 key from dotted text. inet_pton yields network order, and ntohl turns it into
// host order, so Key4 takes host-order addresses. The protocol defaults to TCP (6) and the
// interface to 0.
flow_key v4_key(const char *src, const char *dst, uint16_t sport, uint16_t dport, uint8_t proto = 6,
                uint32_t iface = 0) {
  in_addr s{}, d{};
  inet_pton(AF_INET, src, &s);
  inet_pton(AF_INET, dst, &d);
  return sensor_test::Key4(ntohl(s.s_addr), ntohl(d.s_addr), sport, dport, proto, iface);
}

// Builds an IPv6 key. The 16 address bytes go to Key6 in network order as they are, and the
// protocol defaults to UDP (17).
flow_key v6_key(const char *src, const char *dst, uint16_t sport, uint16_t dport, uint8_t proto = 17) {
  uint8_t s[16], d[16];
  inet_pton(AF_INET6, src, s);
  inet_pton(AF_INET6, dst, d);
  return sensor_test::Key6(s, d, sport, dport, proto);
}

class FlowTableTest : public ::testing::Test {
 protected:
  // The table size depends on erspan_mode, so erspan_mode is cleared before init_flow_table. 65536
  // is already a power of two and within the non-ERSPAN cap, so masks in these tests are hash &
  // 0xffff. At low fill, TimeoutFollowsFill reads the 300 passed here back as the timeout.
  void SetUp() override {
    loglevel = LOG_LVL_ERR;
    sensor_conf.erspan_mode = 0;
    ASSERT_EQ(init_flow_table(65536, 300), 0);
  }
  // Tests change erspan_mode, so it is reset here and the next test does not start with a larger
  // table.
  void TearDown() override {
    destroy_flow_table();
    sensor_conf.erspan_mode = 0;
  }
  // A fixed timestamp gives reproducible start times, and flow_start_time is compared against it.
  struct timeval tv_ = {1700000000, 0};
};

// Values of Bob Jenkins' published lookup3 (hashlittle over the same bytes on a little-endian host).
TEST(JhashTest, KnownAnswers) {
  // Known answers for jhash2. The lengths are empty, exactly three words and eighteen words, so
  // the no-input path, a single final block and many mixing rounds each meet a published value.
  EXPECT_EQ(jhash2(nullptr, 0, 0), 0xdeadbeefu);
  uint32_t three[3] = {0x00000000, 0x01010101, 0x02020202};
  EXPECT_EQ(jhash2(three, 3, 0), 0x6e471909u);
  uint32_t eighteen[18];
  for (uint32_t i = 0; i < 18; i++) eighteen[i] = i;
  EXPECT_EQ(jhash2(eighteen, 18, 0), 0x4223a8eau);
}

// The ordered hash must be the same for both directions of a flow. Otherwise a reply would land in
// a different bucket from its request, and BothDirectionsShareABucketAsTwoRecords would fail.
TEST(JhashTest, OrderedKeyHashKnownAnswerAndSymmetry) {
  flow_key ab = v4_key("10.0.0.1", "10.0.0.2", 40000, 80);
  flow_key ba = v4_key("10.0.0.2", "10.0.0.1", 80, 40000);
  EXPECT_EQ(ordered_flow_key_hash(&ab), 0x1f0e131au);
  EXPECT_EQ(ordered_flow_key_hash(&ba), 0x1f0e131au);
  // Interface ignored.
  flow_key other_iface = v4_key("10.0.0.1", "10.0.0.2", 40000, 80, 6, 7);
  EXPECT_EQ(ordered_flow_key_hash(&other_iface), 0x1f0e131au);
  // Ports alone do not order: equal addresses keep their ports.
  flow_key same_host_a = v4_key("10.0.0.1", "10.0.0.1", 1, 2);
  flow_key same_host_b = v4_key("10.0.0.1", "10.0.0.1", 2, 1);
  EXPECT_NE(ordered_flow_key_hash(&same_host_a), ordered_flow_key_hash(&same_host_b));
  // ICMP echo request (8/0) and reply (0/0) meet.
  flow_key req = v4_key("192.168.1.5", "8.8.8.8", 8, 0, 1);
  flow_key rep = v4_key("8.8.8.8", "192.168.1.5", 0, 0, 1);
  EXPECT_EQ(ordered_flow_key_hash(&req), ordered_flow_key_hash(&rep));
  flow_key v6a = v6_key("2001:db8::1", "2001:db8::2", 5353, 53);
  flow_key v6b = v6_key("2001:db8::2", "2001:db8::1", 53, 5353);
  EXPECT_EQ(ordered_flow_key_hash(&v6a), ordered_flow_key_hash(&v6b));
  flow_key ping6a = v6_key("fe80::1", "fe80::2", 128, 0, 58);
  flow_key ping6b = v6_key("fe80::2", "fe80::1", 129, 0, 58);
  EXPECT_EQ(ordered_flow_key_hash(&ping6a), ordered_flow_key_hash(&ping6b));
  // A different flow hashes elsewhere.
  flow_key other = v4_key("10.0.0.1", "10.0.0.2", 40001, 80);
  EXPECT_NE(ordered_flow_key_hash(&other), ordered_flow_key_hash(&ab));
}

// Eight keys at once give each key's own hash, on the vector path and the lane-by-lane one, for
// every length of tail the word count leaves.
TEST(JhashTest, EightLanesMatchOneAtATime) {
  // A fixed seed makes any mismatch reproducible.
  std::mt19937 rng(11);
  // The lengths run from 0 through 6, cross 17 to 19 and go to 64, so the batched paths meet every
  // tail length the word count can leave as well as long inputs.
  for (uint32_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 17u, 18u, 19u, 64u}) {
    // The words are laid out column-wise: rows[i][lane] is word i of lane's key. The extra eight
    // words keep the buffer non-empty at length 0.
    std::vector<uint32_t> columns(length * 8 + 8);
    for (auto &w : columns) w = rng();
    auto rows = reinterpret_cast<const uint32_t(*)[8]>(columns.data());
    uint32_t initval = rng();
    uint32_t fast[8];
    uint32_t portable[8];
    // The vector path and the portable lane-by-lane path must each match jhash2 run on each lane's
    // own key.
    jhash2_x8(rows, length, initval, fast);
    jhash2_x8_portable(rows, length, initval, portable);
    for (int lane = 0; lane < 8; lane++) {
      // One extra word keeps data() valid when length is 0.
      std::vector<uint32_t> key(length + 1);
      for (uint32_t i = 0; i < length; i++) key[i] = rows[i][lane];
      uint32_t want = jhash2(key.data(), length, initval);
      EXPECT_EQ(fast[lane], want) << "length " << length << " lane " << lane;
      EXPECT_EQ(portable[lane], want) << "length " << length << " lane " << lane;
    }
  }
}

TEST(JhashTest, EightKeysAtOnceHashAsEachAlone) {
  std::vector<flow_key> keys = {
      v4_key("10.0.0.1", "10.0.0.2", 40000, 80),      v4_key("10.0.0.2", "10.0.0.1", 80, 40000),
      v4_key("10.0.0.1", "10.0.0.2", 40000, 80, 6, 7), v4_key("192.168.1.5", "8.8.8.8", 8, 0, 1),
      v6_key("2001:db8::1", "2001:db8::2", 5353, 53), v6_key("2001:db8::2", "2001:db8::1", 53, 5353),
      v6_key("fe80::2", "fe80::1", 129, 0, 58),       v4_key("10.0.0.1", "10.0.0.1", 2, 1, 17),
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 64; round++) {
    flow_key k = {};
    // Random keys alternate between IPv6 and DHCPv4 types, and the IPv6 addresses and the DHCP xid
    // are both filled with random bits. If the batched and single hashes read different fields for
    // a type, this shows as a mismatch.
    k.key_type = static_cast<uint8_t>(round % 2 ? KEY_TYPE_IPV6 : KEY_TYPE_DHCPV4);
    k.proto = static_cast<uint8_t>(rng() % 3 == 0 ? 58 : 17);
    k.src_port = static_cast<uint16_t>(rng());
    k.dst_port = static_cast<uint16_t>(rng());
    k.iface_id = rng();
    for (auto &w : k.ipv6.src_ip) w = (static_cast<uint64_t>(rng()) << 32) | rng();
    for (auto &w : k.ipv6.dst_ip) w = (static_cast<uint64_t>(rng()) << 32) | rng();
    k.dhcp_key.xid = rng();
    keys.push_back(k);
  }
  // 8 fixed keys plus 64 random ones make 72, which is nine full batches. The at + 8 <= size bound
  // leaves no partial batch.
  for (size_t at = 0; at + 8 <= keys.size(); at += 8) {
    const flow_key *lanes[8];
    for (int i = 0; i < 8; i++) lanes[i] = &keys[at + i];
    uint32_t hashes[8];
    ordered_flow_key_hash_x8(lanes, hashes);
    for (int i = 0; i < 8; i++) EXPECT_EQ(hashes[i], ordered_flow_key_hash(lanes[i])) << "key " << at + i;
  }
}

// A bucket request is rounded up to a power of two and capped. Without ERSPAN, 1000 gives 1024,
// 65535 gives 65536, and 70000 is capped to 65536. With erspan_mode the cap rises to 262144, so
// 655360 gives 262144. A request of 0 takes the cap of the mode.
TEST(FlowTableSizeTest, RequestsAreBoundedAndRounded) {
  loglevel = LOG_LVL_ERR;
  struct Case {
    uint32_t erspan;
    uint32_t request;
    uint32_t buckets;
  } cases[] = {{0, 0, 65536}, {0, 65535, 65536}, {0, 70000, 65536}, {0, 1000, 1024}, {0, 4096, 4096},
               {1, 655360, 262144}, {1, 0, 262144}};
  for (const Case &c : cases) {
    sensor_conf.erspan_mode = c.erspan;
    ASSERT_EQ(init_flow_table(c.request, 5), 0);
    EXPECT_EQ(flow_records_size, c.buckets) << c.request;
    EXPECT_TRUE(is_flow_table_initialized());
    destroy_flow_table();
  }
  sensor_conf.erspan_mode = 0;
  // After destroy_flow_table the table reports itself uninitialized again.
  EXPECT_FALSE(is_flow_table_initialized());
}

// The passes equal the idle minutes times 60000 divided by the effective interval. That interval
// is the given one when it lies between 1 and 1000 ms, and 1000 otherwise. The result is clamped
// to 1..65535. Example: 60 minutes at 100 ms is 3600000 / 100 = 36000, which fits.
TEST(FlowTableTimeoutTest, IdleTimeoutPassesFromEffectiveInterval) {
  struct Case {
    uint32_t minutes;
    uint32_t interval_ms;
    uint16_t passes;
  } cases[] = {
      {5, 1000, 300},    // default
      {5, 100, 3000},
      {5, 300, 1000},
      {5, 2000, 300},    // the export thread runs at most every 1000 ms
      {5, 4294967295u, 300},
      {60, 50, 65535},   // 72000 passes do not fit: clamped
      {60, 100, 36000},
      {5, 0, 300},       // 0 runs passes every 1000 ms, as the export thread takes it
      {5, 333, 900},     // integer division: 900.9 passes become 900
      {0, 1000, 1},      // at least one pass
  };
  for (const Case &c : cases) {
    EXPECT_EQ(flow_idle_timeout_passes(c.minutes, c.interval_ms), c.passes) << c.minutes << " " << c.interval_ms;
  }
}

// All three keys share an address pair, so the ordered hash puts them in one bucket. Each is still
// its own record, and new records are appended at the tail: r1 → r2 → r3.
TEST_F(FlowTableTest, BothDirectionsShareABucketAsTwoRecords) {
  // The table calls below run with flow_table_mutex held for the whole test.
  qrv::MutexLock table(flow_table_mutex);
  flow_key ab = v4_key("10.0.0.1", "10.0.0.2", 40000, 80);
  flow_key ba = v4_key("10.0.0.2", "10.0.0.1", 80, 40000);
  flow_key ab_eth1 = v4_key("10.0.0.1", "10.0.0.2", 40000, 80, 6, 1);
  int created = 0;
  flow_record *r1 = find_or_insert_flow_record(&ab, &tv_, &created);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(created, 1);
  flow_record *r2 = find_or_insert_flow_record(&ba, &tv_, &created);
  flow_record *r3 = find_or_insert_flow_record(&ab_eth1, &tv_, &created);
  ASSERT_NE(r2, nullptr);
  ASSERT_NE(r3, nullptr);
  EXPECT_NE(r1, r2);
  EXPECT_NE(r1, r3);
  EXPECT_EQ(sensor_test::Bucket(r1), sensor_test::Bucket(r2));
  EXPECT_EQ(sensor_test::Bucket(r1), sensor_test::Bucket(r3));
  // With 65536 buckets the index is the hash masked to its low 16 bits, which is the known hash
  // from OrderedKeyHashKnownAnswerAndSymmetry.
  EXPECT_EQ(sensor_test::Bucket(r1), 0x1f0e131au & 0xffff);
  EXPECT_EQ(flow_bucket_head(sensor_test::Bucket(r1)), r1);
  EXPECT_EQ(r1->next, r2);
  EXPECT_EQ(r2->next, r3);
  EXPECT_EQ(r3->next, nullptr);
  // A second lookup of an existing key returns its record and reports created 0. It counts no
  // insert, so total_inserts stays at 3.
  EXPECT_EQ(find_or_insert_flow_record(&ba, &tv_, &created), r2);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(htable_stats.total_inserts, 3u);
  // The first insert found an empty bucket, while the second and third found it occupied, which
  // gives 2 collisions.
  EXPECT_EQ(htable_stats.insert_collisions, 2u);
  EXPECT_EQ(total_number_flows, 3u);
  EXPECT_EQ(r1->flow_start_time, timeval_usec(&tv_));
  flow_key rev;
  make_reverse_flow_key(&ab, &rev);
  // Reversing swaps addresses and ports and keeps the interface, so the result is byte-for-byte
  // the key of the other direction.
  EXPECT_EQ(memcmp(&rev, &ba, sizeof rev), 0);
}

// The flow count is forced just under MAX_FLOW_RECORDS instead of inserting that many records. The
// cap applies only when a key is new: a known key is still found once the table is full.
TEST_F(FlowTableTest, RecordCapRefusesNewKeysOnly) {
  qrv::MutexLock table(flow_table_mutex);
  flow_key existing = v4_key("10.0.0.1", "10.0.0.2", 1, 2);
  int created = 0;
  ASSERT_NE(find_or_insert_flow_record(&existing, &tv_, &created), nullptr);
  total_number_flows = MAX_FLOW_RECORDS - 1;
  flow_key last = v4_key("10.0.0.1", "10.0.0.2", 1, 3);
  EXPECT_NE(find_or_insert_flow_record(&last, &tv_, &created), nullptr);  // the 100000th
  flow_key refused = v4_key("10.0.0.1", "10.0.0.2", 1, 4);
  EXPECT_EQ(find_or_insert_flow_record(&refused, &tv_, &created), nullptr);
  // A refusal at the record cap is counted in pkt_stat.nomem.
  EXPECT_EQ(pkt_stat.nomem, 1u);
  EXPECT_NE(find_or_insert_flow_record(&existing, &tv_, &created), nullptr);
  // This restores the count to the two records actually inserted, so the teardown sees a count
  // that matches the table.
  total_number_flows = 2;
}

// Keys crafted into one bucket stop at the chain cap; other buckets and known keys are served.
TEST_F(FlowTableTest, ChainCapRefusesNewKeysOfAFullBucket) {
  qrv::MutexLock table(flow_table_mutex);
  // The table is rebuilt with 16 buckets, so the mask is 15 and a scan over ports quickly finds
  // FLOW_CHAIN_MAX + 2 keys in one bucket. TearDown then destroys this small table.
  destroy_flow_table();
  ASSERT_EQ(init_flow_table(16, 300), 0);
  const uint32_t mask = flow_records_size - 1;
  std::vector<flow_key> same_bucket;
  uint32_t bucket = 0;
  for (uint16_t port = 1; same_bucket.size() < FLOW_CHAIN_MAX + 2; port++) {
    flow_key k = v4_key("10.0.0.1", "10.0.0.2", port, 80);
    uint32_t b = ordered_flow_key_hash(&k) & mask;
    if (same_bucket.empty()) bucket = b;
    if (b == bucket) same_bucket.push_back(k);
  }
  int created = 0;
  for (uint32_t i = 0; i < FLOW_CHAIN_MAX; i++) {
    ASSERT_NE(find_or_insert_flow_record(&same_bucket[i], &tv_, &created), nullptr) << i;
  }
  EXPECT_EQ(flow_bucket_index[bucket].chain_len, FLOW_CHAIN_MAX);
  // The chain is at its cap, so both further new keys are refused. They are counted as chain_full,
  // and nomem stays 0, which tells the two limits apart.
  EXPECT_EQ(find_or_insert_flow_record(&same_bucket[FLOW_CHAIN_MAX], &tv_, &created), nullptr);
  EXPECT_EQ(find_or_insert_flow_record(&same_bucket[FLOW_CHAIN_MAX + 1], &tv_, &created), nullptr);
  EXPECT_EQ(pkt_stat.chain_full, 2u);
  EXPECT_EQ(pkt_stat.nomem, 0u);
  // The last key of the full chain is still found, and a key of another bucket still goes in.
  EXPECT_NE(find_or_insert_flow_record(&same_bucket[FLOW_CHAIN_MAX - 1], &tv_, &created), nullptr);
  EXPECT_EQ(created, 0);
  // This scans for the first key whose bucket differs from the full one and inserts it, to show
  // the cap is per bucket.
  for (uint16_t port = 1;; port++) {
    flow_key k = v4_key("10.0.0.3", "10.0.0.4", port, 80);
    if ((ordered_flow_key_hash(&k) & mask) == bucket) continue;
    EXPECT_NE(find_or_insert_flow_record(&k, &tv_, &created), nullptr);
    EXPECT_EQ(created, 1);
    break;
  }
}

// The timeout falls as the flow count rises. Without ERSPAN, 300 applies below 32000, then 10, and
// 1 from 64000 up. With erspan_mode both thresholds are four times higher, as the bucket cap is.
// Only erspan_mode changes here, not the table itself.
TEST_F(FlowTableTest, TimeoutFollowsFill) {
  qrv::MutexLock table(flow_table_mutex);
  struct Case {
    uint32_t erspan;
    uint32_t flows;
    uint16_t timeout;
  } cases[] = {{0, 0, 300},      {0, 31999, 300},  {0, 32000, 10},    {0, 63999, 10},
               {0, 64000, 1},    {1, 127999, 300}, {1, 128000, 10},   {1, 256000, 1}};
  for (const Case &c : cases) {
    sensor_conf.erspan_mode = c.erspan;
    total_number_flows = c.flows;
    EXPECT_EQ(get_timeout(), c.timeout) << c.flows;
  }
  total_number_flows = 0;
  flow_key k = v4_key("1.1.1.1", "2.2.2.2", 1, 2);
  total_number_flows = 32000;
  sensor_conf.erspan_mode = 0;
  // A record takes its timeout when it is allocated. At 32000 flows without ERSPAN that is 10, not
  // the 300 the table was built with.
  flow_record *rec = alloc_flow_record(&k);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->timeout, 10);
  free_flow_record(rec);
  // The flow count is restored, since this record was freed and never linked.
  total_number_flows = 0;
}

// The query key has interface 0 while the record was made on interface 3. The lookup still reaches
// the record, so the socket-stats update matches across interfaces.
TEST_F(FlowTableTest, SocketStatsGoToTheRecordWhateverItsInterface) {
  qrv::MutexLock table(flow_table_mutex);
  flow_key on_eth3 = v4_key("10.0.0.1", "10.0.0.2", 40000, 443, 6, 3);
  int created = 0;
  flow_record *rec = find_or_insert_flow_record(&on_eth3, &tv_, &created);
  ASSERT_NE(rec, nullptr);
  flow_key query = v4_key("10.0.0.1", "10.0.0.2", 40000, 443);
  socket_statistics ss = {1500, 200, 3, 14600, 1460, 0};
  // All-zero statistics need no cold part; real ones make one.
  socket_statistics none = {};
  // All-zero statistics leave the record without a cold part.
  update_flow_record_socket_stats(&query, &none);
  EXPECT_EQ(rec->cold, nullptr);
  update_flow_record_socket_stats(&query, &ss);
  ASSERT_NE(rec->cold, nullptr);
  EXPECT_EQ(rec->cold->ss.tcp_rtt_usec, 1500u);
  EXPECT_EQ(rec->cold->ss.tcp_mss_bytes, 1460u);
  // A null key or null statistics must simply return; the test only checks that these calls
  // complete.
  update_flow_record_socket_stats(nullptr, &ss);
  update_flow_record_socket_stats(&query, nullptr);
}

// Freeing the tail must leave recs[1] as the new end of the chain. A later insert must link after
// recs[1], not after the freed record.
TEST_F(FlowTableTest, WalkFreesRecordsAndKeepsTails) {
  qrv::MutexLock table(flow_table_mutex);
  // Three records in one bucket (same address pair, both directions plus another interface).
  flow_key keys[3] = {v4_key("10.0.0.1", "10.0.0.2", 40000, 80), v4_key("10.0.0.2", "10.0.0.1", 80, 40000),
                      v4_key("10.0.0.1", "10.0.0.2", 40000, 80, 6, 9)};
  flow_record *recs[3];
  int created = 0;
  for (int i = 0; i < 3; i++) recs[i] = find_or_insert_flow_record(&keys[i], &tv_, &created);
  uint32_t bucket = sensor_test::Bucket(recs[0]);
  struct Ctx {
    flow_record *drop;
  } ctx = {recs[2]};
  auto visit = [](flow_record *rec, void *arg) {
    return rec == static_cast<Ctx *>(arg)->drop ? FLOW_WALK_FREE : FLOW_WALK_KEEP;
  };
  // The return value counts the records visited, which here is all three, kept or freed.
  EXPECT_EQ(walk_flow_records(visit, &ctx), 3u);
  EXPECT_EQ(total_number_flows, 2u);
  EXPECT_EQ(recs[0]->next, recs[1]);
  EXPECT_EQ(recs[1]->next, nullptr);
  // Appending after the tail moved still links correctly.
  flow_record *again = find_or_insert_flow_record(&keys[2], &tv_, &created);
  EXPECT_EQ(recs[1]->next, again);
  ctx.drop = recs[0];
  walk_flow_records(visit, &ctx);
  // Freeing the head promotes the next record to the bucket head.
  EXPECT_EQ(flow_bucket_head(bucket), recs[1]);
  auto stop = [](flow_record *, void *) { return FLOW_WALK_NEXT_BUCKET; };
  // The bucket now holds recs[1] and again. Returning FLOW_WALK_NEXT_BUCKET after the first one
  // skips the rest of that bucket, so the walk visits 1 record.
  EXPECT_EQ(walk_flow_records(stop, nullptr), 1u);
}

// The bucket line mirrors its chain: the first records in chain order with their tags, and the
// chain's length, through appends and removals at every position, longer chains included.
void expect_line_mirrors_chain(uint32_t bucket) {
  // Walks the chain and compares it with the bucket's hot line. The first FLOW_BUCKET_HOT_ENTRIES
  // records must appear in order, each with the tag made from its own key and ordered hash.
  // chain_len must count the whole chain, including the records past the line. An empty chain must
  // show 0.
  const flow_bucket_hot &line = flow_bucket_index[bucket];
  uint32_t n = 0;
  for (flow_record *rec = flow_bucket_head(bucket); rec != nullptr; rec = rec->next, n++) {
    if (n < FLOW_BUCKET_HOT_ENTRIES) {
      EXPECT_EQ(line.rec[n], rec) << "entry " << n;
      EXPECT_EQ(line.tag[n], flow_key_tag(&rec->key, ordered_flow_key_hash(&rec->key))) << "entry " << n;
    }
  }
  EXPECT_EQ(line.chain_len, n);
}

TEST_F(FlowTableTest, BucketLineFollowsItsChainAndLookupsCountAsAWalk) {
  qrv::MutexLock table(flow_table_mutex);
  // One address pair on nine interfaces and both directions: one bucket, eighteen records.
  std::vector<flow_key> keys;
  for (uint32_t iface = 0; iface < 9; iface++) {
    keys.push_back(v4_key("10.0.0.1", "10.0.0.2", 40000, 80, 6, iface));
    keys.push_back(v4_key("10.0.0.2", "10.0.0.1", 80, 40000, 6, iface));
  }
  std::vector<flow_record *> recs;
  int created = 0;
  for (const auto &k : keys) recs.push_back(find_or_insert_flow_record(&k, &tv_, &created));
  uint32_t bucket = sensor_test::Bucket(recs[0]);
  // Every record must sit in the bucket of the first one, or the chain checks below would cover
  // only part of them.
  for (auto *r : recs) ASSERT_EQ(sensor_test::Bucket(r), bucket);
  expect_line_mirrors_chain(bucket);
  // total_find: one per lookup and one per record passed, found or not.
  for (size_t i = 0; i < keys.size(); i++) {
    // The i-th key sits at chain position i, so its lookup costs 1 plus i records passed before
    // it. The absent key passes all 18 records, which gives 19.
    uint64_t before = htable_stats.total_find;
    EXPECT_EQ(find_bucket(&keys[i]), recs[i]);
    EXPECT_EQ(htable_stats.total_find - before, i + 1);
  }
  flow_key absent = v4_key("10.0.0.1", "10.0.0.2", 40000, 80, 6, 99);
  uint64_t before = htable_stats.total_find;
  EXPECT_EQ(find_bucket(&absent), nullptr);
  EXPECT_EQ(htable_stats.total_find - before, keys.size() + 1);

  // Removals: in the line, at its last entry, right after it, the head, the tail.
  std::vector<bool> gone(keys.size(), false);
  struct Ctx {
    flow_record *drop;
  } ctx{};
  auto visit = [](flow_record *rec, void *arg) {
    return rec == static_cast<Ctx *>(arg)->drop ? FLOW_WALK_FREE : FLOW_WALK_KEEP;
  };
  // The indices refer to the original insertion order. Positions shift as earlier records go, so
  // each removal is checked against the line again, and every surviving key must still be found
  // while every removed one must not.
  for (size_t victim : {size_t{1}, size_t{4}, size_t{5}, size_t{0}, size_t{17}, size_t{9}, size_t{2}}) {
    ctx.drop = recs[victim];
    walk_flow_records(visit, &ctx);
    gone[victim] = true;
    expect_line_mirrors_chain(bucket);
    for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(find_bucket(&keys[i]), gone[i] ? nullptr : recs[i]) << i;
  }
  // A removed key comes back at the tail.
  flow_record *back = find_or_insert_flow_record(&keys[1], &tv_, &created);
  EXPECT_EQ(created, 1);
  flow_record *tail = flow_bucket_head(bucket);
  while (tail->next != nullptr) tail = tail->next;
  EXPECT_EQ(tail, back);
  expect_line_mirrors_chain(bucket);
  // Drained to empty.
  auto all = [](flow_record *, void *) { return FLOW_WALK_FREE; };
  // After every record is freed, the line must show chain_len 0 and the bucket head must be null.
  walk_flow_records(all, nullptr);
  expect_line_mirrors_chain(bucket);
  EXPECT_EQ(flow_bucket_head(bucket), nullptr);
  EXPECT_EQ(total_number_flows, 0u);
}

// What a frame leaves behind in the table: its record (links left out) and cold part, and the
// packet counters.
struct FrameOutcome {
  int result = -1;
  bool has_record = false;
  // Only the bytes before next are kept, so the chain pointers, which differ between the two runs,
  // stay out of the comparison.
  uint8_t record[offsetof(flow_record, next)] = {};
  flow_key key = {};
  flow_record_cold cold = {};
  pkt_stats stats = {};
};

// The frame handled twice in a row (its record then exists) on a fresh table, either as
// process_pkt_into_flows takes it or parsed ahead of its turn; nullopt when the read-ahead declines.
std::optional<FrameOutcome> handle_frame(const sensor_test::Bytes &frame, uint32_t wirelen, bool ahead) {
  // Each call starts from a new table and zeroed packet counters. The random seed is also reset,
  // so both runs draw the same values.
  qrv::MutexLock table(flow_table_mutex);
  destroy_flow_table();
  EXPECT_EQ(init_flow_table(65536, 300), 0);
  memset(&pkt_stat, 0, sizeof pkt_stat);
  seed_packet_random(99);
  pcap_pkthdr_ext hdr = {};
  hdr.hdr.ts = {1700000000, 0};
  hdr.hdr.caplen = static_cast<uint32_t>(frame.size());
  hdr.hdr.len = wirelen;
  // Interface 3 is given to both paths, through attr.iface_id.
  flow_attribute attr = {0, 3};
  FrameOutcome out;
  // The frame is handled twice, 2 ms apart. The second pass meets the record the first pass
  // created, so both the create path and the update path are compared.
  for (int i = 0; i < 2; i++) {
    hdr.hdr.ts.tv_usec += 2000;
    if (ahead) {
      ip_ctx parsed;
      // If the read-ahead declines the frame, no outcome is produced, and the test expects exactly
      // that for the declined cases.
      if (parse_frame_ahead(frame.data(), hdr.hdr.caplen, attr.iface_id, &parsed) != 0) return std::nullopt;
      uint32_t hash = ordered_flow_key_hash(&parsed.key);
      // The hash and tag are computed here, as a caller of process_parsed_frame has to supply
      // them.
      out.result = process_parsed_frame(&parsed, &hdr, &attr, hash, flow_key_tag(&parsed.key, hash));
    } else {
      out.result = process_pkt_into_flows(frame.data(), &hdr, &attr);
    }
  }
  // This takes the first non-empty bucket head. A single frame makes a single record, and its
  // bucket must match its own hash masked to the table size.
  for (uint32_t b = 0; b < flow_records_size && !out.has_record; b++) {
    if (const flow_record *rec = flow_bucket_head(b)) {
      out.has_record = true;
      memcpy(out.record, rec, sizeof out.record);
      out.key = rec->key;
      out.cold = *flow_cold_view(rec);
      // The arrival-array pointer differs between the two runs, so it is cleared before the byte
      // comparison.
      out.cold.pkt_arrival_time = nullptr;
      EXPECT_EQ(b, ordered_flow_key_hash(&rec->key) & (flow_records_size - 1));
    }
  }
  out.stats = pkt_stat;
  return out;
}

// The capture-file reader parses frames ahead of their turn and hashes their keys: a frame it takes
// must leave the very record, cold part and counters the parse proper leaves; a frame whose key or
// counting could differ (ARP, DHCP, extension headers, fragments, lengths the parse would log or
// count) it declines.
TEST_F(FlowTableTest, FramesParsedAheadLeaveWhatTheParseLeaves) {
  using namespace sensor_test;
  TcpOpts syn;
  TcpOpts data;
  data.flags = 0x18;
  data.payload = 300;
  data.option_words = 3;
  Ipv4Opts udp4;
  udp4.proto = 17;
  Ipv4Opts icmp4;
  icmp4.proto = 1;
  Ipv4Opts options4;
  options4.options_words = 2;
  options4.flags_frag = 0;
  Ipv4Opts fragment4;
  fragment4.flags_frag = 0x2000;  // more fragments: the first one is keyed as usual
  Ipv4Opts zero_total4;
  zero_total4.total_len = 0;
  Ipv6Opts tcp6;
  tcp6.next_header = 6;
  Ipv6Opts udp6;
  udp6.next_header = 17;
  Ipv6Opts icmp6;
  icmp6.next_header = 58;
  Bytes bad_offset = Tcp(syn);
  bad_offset[12] = 0x40;  // a data offset of 16 bytes
  const Bytes tcp4 = Frame(Ethernet(0x0800), Ipv4({}, Tcp(data)));
  struct Case {
    const char *name;
    Bytes frame;
    int extra_wire;  // wire bytes beyond the captured ones (negative: fewer)
    bool answers;
  } cases[] = {
      {"tcp4 syn", Frame(Ethernet(0x0800), Ipv4({}, Tcp(syn))), 0, true},
      {"tcp4 data, cut short", Bytes(tcp4.begin(), tcp4.begin() + 100), 260, true},
      {"tcp4 two vlan tags", Frame(Ethernet(0x0800, {0x8100, 0x88A8}), Ipv4({}, Tcp(data))), 0, true},
      {"tcp4 wire shorter than the tags", Frame(Ethernet(0x0800, {0x8100, 0x8100}), Ipv4({}, Tcp(syn))), -55, true},
      {"tcp4 ip options", Frame(Ethernet(0x0800), Ipv4(options4, Tcp(syn))), 0, true},
      {"tcp4 first fragment", Frame(Ethernet(0x0800), Ipv4(fragment4, Tcp(syn))), 0, true},
      {"udp4 dns", Frame(Ethernet(0x0800), Ipv4(udp4, Udp(5353, 53, Bytes(20, 0)))), 0, true},
      {"icmp4", Frame(Ethernet(0x0800), Ipv4(icmp4, Icmp(8, 0))), 0, true},
      {"tcp6", Frame(Ethernet(0x86DD), Ipv6(tcp6, {}, Tcp(data))), 4, true},
      {"udp6", Frame(Ethernet(0x86DD), Ipv6(udp6, {}, Udp(4000, 53, Bytes(10, 0)))), 0, true},
      {"icmp6", Frame(Ethernet(0x86DD), Ipv6(icmp6, {}, Icmp(128, 0))), 0, true},
      {"tcp4 data offset below 20", Frame(Ethernet(0x0800), Ipv4({}, bad_offset)), 0, false},
      {"ip total length 0", Frame(Ethernet(0x0800), Ipv4(zero_total4, Tcp(syn))), 0, false},
      {"dhcp4", Frame(Ethernet(0x0800), Ipv4(udp4, Udp(68, 67, Dhcp4(7, {1, 2, 3, 4, 5, 6})))), 0, false},
      {"arp", Frame(Ethernet(0x0806), Arp(1, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2))), 0, false},
      {"short", Bytes(20, 0), 0, false},
  };
  // The special-flow setting is fixed before the loop, so both paths run under the same
  // configuration.
  sensor_conf.drop_special_flows = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The sum is taken in int so that a negative extra_wire lowers the wire length. For example,
    // "cut short" keeps 100 captured bytes and reports a wire length of 360.
    uint32_t wire = static_cast<uint32_t>(static_cast<int>(c.frame.size()) + c.extra_wire);
    std::optional<FrameOutcome> ahead = handle_frame(c.frame, wire, true);
    ASSERT_EQ(ahead.has_value(), c.answers);
    if (!c.answers) continue;
    std::optional<FrameOutcome> parse = handle_frame(c.frame, wire, false);
    ASSERT_TRUE(parse.has_value());
    EXPECT_EQ(ahead->result, 0);
    EXPECT_EQ(ahead->result, parse->result);
    ASSERT_TRUE(ahead->has_record);
    ASSERT_TRUE(parse->has_record);
    // Byte-wise comparisons include padding, so the two paths must leave even unnamed bytes the
    // same.
    EXPECT_EQ(memcmp(&ahead->key, &parse->key, sizeof ahead->key), 0);
    EXPECT_EQ(memcmp(ahead->record, parse->record, sizeof ahead->record), 0);
    EXPECT_EQ(memcmp(&ahead->cold, &parse->cold, sizeof ahead->cold), 0);
    EXPECT_EQ(memcmp(&ahead->stats, &parse->stats, sizeof ahead->stats), 0);
  }
}

// Clearing an interval resets the counters and per-interval state. It keeps the key, the TCP
// closing flag and sequence number, the cold part itself with its last data time, the handshake
// time and the SYN-only count.
TEST_F(FlowTableTest, IntervalClearKeepsLongLivedFields) {
  qrv::MutexLock table(flow_table_mutex);
  flow_key k = v4_key("10.0.0.1", "10.0.0.2", 40000, 80);
  int created = 0;
  flow_record *rec = find_or_insert_flow_record(&k, &tv_, &created);
  rec->tx_pkts = 5;
  rec->fragment_seen = 1;
  rec->tcp_tx_stats.accumulated_tcp_flags = 0x12;
  rec->tcp_tx_stats.tcp_flags_count[TCP_FLAG_SYN_BIT] = 1;
  rec->tcp_tx_stats.tcp_closing = 1;
  rec->tcp_tx_stats.seq_no = 77;
  flow_record_cold *cold = flow_cold_part(rec);
  ASSERT_NE(cold, nullptr);
  // The pattern fill makes every cold field nonzero, so a field that is cleared and a field that
  // is kept can be told apart. pkt_arrival_time is set back to null so the record holds no pointer
  // made from the pattern.
  memset(static_cast<void *>(cold), 0xa5, sizeof *cold);
  cold->pkt_arrival_time = nullptr;
  cold->last_data_time = 99;
  rec->tcp_handshake_usec = 98;
  rec->handshake_timed = 1;
  rec->tcp_syn_only_count = 3;
  rec->active = 1;
  clear_flow_record_interval(rec);
  EXPECT_EQ(rec->tx_pkts, 0u);
  EXPECT_EQ(rec->fragment_seen, 0);
  EXPECT_EQ(rec->tcp_tx_stats.accumulated_tcp_flags, 0);
  EXPECT_EQ(rec->tcp_tx_stats.tcp_flags_count[TCP_FLAG_SYN_BIT], 0u);
  EXPECT_EQ(rec->tcp_tx_stats.tcp_closing, 1);
  EXPECT_EQ(rec->tcp_tx_stats.seq_no, 77u);
  EXPECT_EQ(rec->cold, cold);
  EXPECT_EQ(cold->last_data_time, 99u);
  EXPECT_EQ(flow_handshake_usec(rec), 98u);
  EXPECT_EQ(rec->tcp_syn_only_count, 3u);
  EXPECT_EQ(cold->policy.policy_applied, 0u);
  EXPECT_EQ(cold->flowlet_start_time, 0u);
  EXPECT_EQ(cold->flowlet_continued, 0);
  EXPECT_EQ(cold->ss.is_zero_window, 0);
  // The highest random number of the interval resets to -1, not 0.
  EXPECT_EQ(rec->highest_random_number_in_interval, -1);
  EXPECT_EQ(rec->active, 0);
  EXPECT_EQ(memcmp(&rec->key, &k, sizeof k), 0);
}

// A new record is zero outside what insertion sets, whether its slot is fresh from a chunk (never
// cleared by the pool: the region comes zeroed) or given back by a freed, dirtied record. Enough
// records to fill more than one 2 MiB chunk.
TEST_F(FlowTableTest, RecordsComeZeroedFreshOrReused) {
  qrv::MutexLock table(flow_table_mutex);
  // Round 0 takes fresh slots. Round 1 uses port 81, so every key is new, and each record reuses a
  // slot freed at the end of round 0.
  constexpr uint32_t kZeroedRecords = 6000;
  auto key_of = [](uint32_t i, uint16_t dport) {
    return sensor_test::Key4(0x0a000000u + i, 0x0b000000u + i, 40000, dport, 6, 0);
  };
  // The first FLOW_RECORD_INTERVAL_BYTES bytes must all be zero, and the fields checked after that
  // lie beyond the interval region and must be reset too.
  auto expect_zeroed = [](const flow_record *rec) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(rec);
    size_t nonzero = 0;
    for (size_t at = 0; at < FLOW_RECORD_INTERVAL_BYTES; at++) nonzero += bytes[at] != 0;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(rec->tcp_tx_stats.seq_no, 0u);
    EXPECT_EQ(rec->cold, nullptr);
    EXPECT_EQ(rec->handshake_timed, 0);
    EXPECT_EQ(rec->first_syn_seen_time, 0u);
    EXPECT_EQ(rec->tcp_syn_only_count, 0u);
    EXPECT_EQ(rec->active, 0);
    EXPECT_EQ(rec->ignored_export, FLOW_EXPORT_UNCHECKED);
  };
  int created = 0;
  for (uint16_t round = 0; round < 2; round++) {
    for (uint32_t i = 0; i < kZeroedRecords; i++) {
      flow_key k = key_of(i, static_cast<uint16_t>(80 + round));
      flow_record *rec = find_or_insert_flow_record(&k, &tv_, &created);
      ASSERT_NE(rec, nullptr);
      ASSERT_EQ(created, 1);
      expect_zeroed(rec);
      // Stopping at the first failure keeps thousands of repeated messages out of the log.
      if (HasFailure()) return;
      // The record is dirtied in its interval bytes and in each later field checked above, so a
      // reused slot that is not cleared fails expect_zeroed.
      memset(static_cast<void *>(rec), 0xa5, FLOW_RECORD_INTERVAL_BYTES);
      rec->tcp_tx_stats.seq_no = 7;
      rec->handshake_timed = 1;
      rec->tcp_handshake_usec = 5;
      rec->tcp_syn_only_count = 2;
      rec->active = 1;
      rec->ignored_export = FLOW_EXPORT_SKIPPED;
    }
    // The second round takes every slot back from the freed records.
    EXPECT_EQ(walk_flow_records([](flow_record *, void *) { return FLOW_WALK_FREE; }, nullptr), kZeroedRecords);
    EXPECT_EQ(total_number_flows, 0u);
  }
}

// A cold part comes on first use, zeroed, and stays the record's own; it goes back with the record,
// and whichever record takes its slot next finds none of the old fields. Enough parts to fill more
// than one chunk, dirtied in every byte.
TEST_F(FlowTableTest, ColdPartsComeOnFirstUseAndGoBackClean) {
  qrv::MutexLock table(flow_table_mutex);
  // Each round allocates 20000 cold parts and then frees every record. Round 1 uses port 81, so
  // its keys are new and its cold parts come from the slots freed in round 0.
  constexpr uint32_t kColdRecords = 20000;
  auto key_of = [](uint32_t i, uint16_t dport) {
    return sensor_test::Key4(0x0a000000u + i, 0x0b000000u + i, 40000, dport, 6, 0);
  };
  static const flow_record_cold kZero = {};
  int created = 0;
  for (uint16_t round = 0; round < 2; round++) {
    for (uint32_t i = 0; i < kColdRecords; i++) {
      flow_key k = key_of(i, static_cast<uint16_t>(80 + round));
      flow_record *rec = find_or_insert_flow_record(&k, &tv_, &created);
      ASSERT_NE(rec, nullptr);
      ASSERT_EQ(rec->cold, nullptr);
      // Reading a record without one sees zeros and makes none.
      EXPECT_EQ(memcmp(flow_cold_view(rec), &kZero, sizeof kZero), 0);
      EXPECT_EQ(rec->cold, nullptr);
      flow_record_cold *cold = flow_cold_part(rec);
      ASSERT_NE(cold, nullptr);
      // Cold parts are 64-byte aligned, and a repeat call to flow_cold_part returns the same part
      // instead of a new one.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(cold) % 64, 0u);
      EXPECT_EQ(memcmp(cold, &kZero, sizeof kZero), 0) << "record " << i << " round " << round;
      EXPECT_EQ(flow_cold_part(rec), cold);
      EXPECT_EQ(flow_cold_view(rec), cold);
      if (HasFailure()) return;
      memset(static_cast<void *>(cold), 0xa5, sizeof *cold);
      // An ICMP arrival array goes back with its cold part (LeakSanitizer checks).
      cold->pkt_arrival_time = static_cast<uint32_t *>(calloc(ICMP_ARRIVAL_ENTRIES, sizeof(uint32_t)));
    }
    EXPECT_EQ(walk_flow_records([](flow_record *, void *) { return FLOW_WALK_FREE; }, nullptr), kColdRecords);
  }
}

// The region must be aligned to 2 MiB. Zeroing is sampled at the first and last byte of each of
// the 1024 pages of 4096 bytes, and then every byte is written once. It is freed with the same
// size it was allocated with.
TEST(LargeRegionTest, ZeroedAlignedAndWritable) {
  constexpr size_t kRegionBytes = 4u << 20;
  uint8_t *p = static_cast<uint8_t *>(alloc_large_region_impl(kRegionBytes));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u);
  size_t nonzero = 0;
  for (size_t at = 0; at < kRegionBytes; at += 4096) nonzero += p[at] != 0 || p[at + 4095] != 0;
  EXPECT_EQ(nonzero, 0u);
  memset(p, 0x5a, kRegionBytes);
  EXPECT_EQ(p[kRegionBytes - 1], 0x5a);
  free_large_region_impl(p, kRegionBytes);
}

// Each value sets one bit: the index of the highest edge that is not above it. With the edges 10
// and 20, 5 lies below every edge and sets nothing, 10 sets bit 0 and 20 sets bit 1. Calls OR into
// the mask, so 0 and then 1500 leave bits 0 and 6.
TEST(BinsTest, HighestBinWhoseEdgeIsNotAbove) {
  const _bin_configuration from_ten = {2, {10, 20}};
  struct Case {
    const _bin_configuration *config;
    uint16_t value;
    uint16_t mask;
  } cases[] = {
      {&packet_length_bin, 0, 1u << 0},     {&packet_length_bin, 1, 1u << 1},    {&packet_length_bin, 127, 1u << 1},
      {&packet_length_bin, 128, 1u << 2},   {&packet_length_bin, 1499, 1u << 5}, {&packet_length_bin, 1500, 1u << 6},
      {&packet_length_bin, 65535, 1u << 8}, {&tcp_options_bin, 0, 1u << 0},      {&tcp_options_bin, 12, 1u << 2},
      {&tcp_options_bin, 40, 1u << 3},      {&tcp_rcv_wnd_bin, 0, 1u << 0},      {&tcp_rcv_wnd_bin, 64240, 1u << 5},
      {&tcp_rcv_wnd_bin, 4999, 1u << 2},    {&packet_length_bin, 9219, 1u << 6}, {&packet_length_bin, 9220, 1u << 7},
      {&from_ten, 5, 0},                    {&from_ten, 10, 1u << 0},            {&from_ten, 20, 1u << 1},
  };
  for (const Case &c : cases) {
    uint16_t bins = 0;
    categorize_into_bins(&bins, c.config, c.value);
    EXPECT_EQ(bins, c.mask) << c.value;
  }
  uint16_t acc = 0;
  categorize_into_bins(&acc, &packet_length_bin, 0);
  categorize_into_bins(&acc, &packet_length_bin, 1500);
  EXPECT_EQ(acc, (1u << 0) | (1u << 6));
}

TEST(FlowletBurstTest, GapsAndMillisecondBursts) {
  // The record starts zeroed, so the first packet begins the first flowlet.
  flow_record rec;
  memset(&rec, 0, sizeof rec);
  struct Step {
    long sec;
    long usec;
    uint32_t bytes;
    uint32_t flowlets;
    uint32_t current;
    uint32_t max;
  } steps[] = {
      {100, 0, 100, 1, 100, 0},         // first packet of the interval counts
      {100, 500, 50, 1, 150, 0},        // same millisecond, no gap
      {100, 999600, 70, 2, 70, 150},    // gap above 1 ms, new millisecond
      {101, 500, 10, 2, 10, 150},       // next second, 0.9 ms later
      {105, 0, 20, 3, 20, 150},         // seconds later
      {104, 0, 30, 4, 30, 150},         // time going back counts as a gap
  };
  // A gap over 1 ms, or time going back, starts a new flowlet. A new millisecond starts a new
  // burst and keeps the larger of the old burst and max_burst. From 100.000500 to 100.999600 is
  // 999100 µs, so the flowlets become 2 and the burst of 150 becomes the max. 100.999600 to
  // 101.000500 is only 900 µs, so no new flowlet starts, but the burst still restarts at 10.
  for (const Step &s : steps) {
    struct timeval tv = {s.sec, s.usec};
    calculate_flowlets_burst(&rec, &tv, s.bytes);
    // The function compares against last_seen_tv, and the test advances it itself after each call.
    rec.last_seen_tv = tv;
    EXPECT_EQ(rec.num_flowlets, s.flowlets) << s.sec << "." << s.usec;
    EXPECT_EQ(rec.current_burst, s.current) << s.sec << "." << s.usec;
    EXPECT_EQ(rec.max_burst, s.max) << s.sec << "." << s.usec;
  }
  // The 150-byte maximum belongs to the burst that began at 100.000000, which is 100000000 µs.
  EXPECT_EQ(timeval_usec(&rec.max_burst_tv), 100000000u);
}

TEST(FlowNamesTest, DisplayNames) {
  // Values outside the tables map to "unknown". Protocol 250 shows that the table also holds names
  // beyond the IP protocol numbers.
  EXPECT_STREQ(get_key_type(2), "IPv4");
  EXPECT_STREQ(get_key_type(6), "DHCPv6");
  EXPECT_STREQ(get_key_type(9), "unknown");
  EXPECT_STREQ(get_ip_proto(58), "ICMPv6");
  EXPECT_STREQ(get_ip_proto(250), "ARP_REPLY");
  EXPECT_STREQ(get_ip_proto(47), "unknown");
  // fls gives the 1-based position of the highest set bit, and 0 for 0. 70000 lies between 65536
  // and 131072, so the result is 17.
  EXPECT_EQ(fls(0), 0);
  EXPECT_EQ(fls(1), 1);
  EXPECT_EQ(fls(70000), 17);
}

}  // namespace
