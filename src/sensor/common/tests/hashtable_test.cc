/*
 * Tests of the hash table: inserting a key that is already present returns its first entry,
 * lookups compare every key byte, and a key's bucket is jhash2 over its 32-bit words with seed 0,
 * modulo the bucket count. clear_all resets both count and num_collisions, and null or zero
 * arguments give null.
 */
#include "sensor/common/hashtable.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sensor/common/jhash.h"

namespace {

// Two 32-bit fields, eight bytes in all, which the test copies into two words to compute the
// bucket by hand.
struct sock_key {
  uint32_t ipaddr;
  uint32_t port;
};

TEST(HashtableTest, InsertFindAndDuplicateKeys) {
  hashtable_t *ht = hashtable_create(1024);
  ASSERT_NE(ht, nullptr);
  sock_key a = {0x0100007f, 5555};
  sock_key b = {0x0200007f, 5555};
  hashtable_entry_t *first = hashtable_insert(ht, &a, sizeof a, nullptr);
  ASSERT_NE(first, nullptr);
  // The second insert of a does not add an entry: the pointer returned is first and count stays 1.
  EXPECT_EQ(hashtable_insert(ht, &a, sizeof a, nullptr), first);
  EXPECT_EQ(ht->count, 1u);
  EXPECT_EQ(hashtable_find(ht, &a, sizeof a), first);
  EXPECT_EQ(hashtable_find(ht, &b, sizeof b), nullptr);
  ASSERT_NE(hashtable_insert(ht, &b, sizeof b, nullptr), nullptr);
  EXPECT_EQ(ht->count, 2u);
  uint32_t bucket = 0;
  EXPECT_NE(hashtable_find_hash(ht, &b, sizeof b, &bucket), nullptr);
  uint32_t words[2];
  memcpy(words, &b, sizeof words);
  // 1024 is the bucket count given to hashtable_create, so the expected bucket is the hash modulo
  // 1024.
  EXPECT_EQ(bucket, jhash2(words, 2, 0) % 1024);
  hashtable_destroy(ht);
}

TEST(HashtableTest, ClearAllForgetsEverything) {
  hashtable_t *ht = hashtable_create(4);
  ASSERT_NE(ht, nullptr);
  for (uint32_t i = 0; i < 20; i++) {
    sock_key k = {i, 80};
    char *value = static_cast<char *>(malloc(8));  // owned by the table
    ASSERT_NE(hashtable_insert(ht, &k, sizeof k, value), nullptr);
  }
  EXPECT_EQ(ht->count, 20u);
  EXPECT_GE(ht->num_collisions, 16u);  // 20 keys in 4 buckets
  hashtable_clear_all(ht);
  EXPECT_EQ(ht->count, 0u);
  EXPECT_EQ(ht->num_collisions, 0u);
  sock_key k = {3, 80};
  EXPECT_EQ(hashtable_find(ht, &k, sizeof k), nullptr);
  hashtable_destroy(ht);
}

TEST(HashtableTest, ShortKeyHashesWholeWordsButComparesAllBytes) {
  hashtable_t *ht = hashtable_create(64);
  ASSERT_NE(ht, nullptr);
  const unsigned char k1[6] = {1, 2, 3, 4, 5, 6};
  const unsigned char k2[6] = {1, 2, 3, 4, 5, 7};
  hashtable_entry_t *e1 = hashtable_insert(ht, k1, 6, nullptr);
  hashtable_entry_t *e2 = hashtable_insert(ht, k2, 6, nullptr);
  ASSERT_NE(e1, nullptr);
  ASSERT_NE(e2, nullptr);
  // Keys that differ only in their last byte stay two separate entries.
  EXPECT_NE(e1, e2);
  uint32_t h1 = 0, h2 = 0;
  hashtable_find_hash(ht, k1, 6, &h1);
  hashtable_find_hash(ht, k2, 6, &h2);
  EXPECT_EQ(h1, h2);  // same first word, same bucket
  EXPECT_EQ(ht->count, 2u);
  hashtable_destroy(ht);
}

TEST(HashtableTest, BadArguments) {
  // A bucket count of zero is refused, and hashtable_destroy accepts null.
  EXPECT_EQ(hashtable_create(0), nullptr);
  hashtable_t *ht = hashtable_create(8);
  uint32_t k = 1;
  EXPECT_EQ(hashtable_find(nullptr, &k, 4), nullptr);
  EXPECT_EQ(hashtable_find(ht, nullptr, 4), nullptr);
  EXPECT_EQ(hashtable_insert(ht, &k, 0, nullptr), nullptr);
  hashtable_destroy(ht);
  hashtable_destroy(nullptr);
}

}  // namespace
