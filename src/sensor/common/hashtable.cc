/*
 * Creates, searches, fills and frees a chained hash table whose keys are byte strings.
 * hashtable_insert first looks the key up through hashtable_find_hash, which also reports the
 * bucket, so a duplicate key returns the existing entry and a new key is pushed at the head of its
 * bucket. Each entry owns a copy of its key and its value, and hashtable_clear_all and
 * hashtable_destroy free both.
 */
#include "sensor/common/hashtable.h"

#include <cstdlib>
#include <cstring>

#include "sensor/common/jhash.h"
#include "sensor/common/sensor_log.h"

hashtable_t *hashtable_create(uint32_t size) {
  // A zero size is refused because bucket_of takes the hash modulo ht->size.
  if (size == 0) return nullptr;
  hashtable_t *ht = static_cast<hashtable_t *>(calloc(1, sizeof *ht));
  if (ht == nullptr) {
    pr_err("Unable to allocate hashtable\n");
    return nullptr;
  }
  ht->body = static_cast<hashtable_entry_t **>(calloc(size, sizeof *ht->body));
  if (ht->body == nullptr) {
    pr_err("Unable to allocate the hashtable body\n");
    free(ht);
    return nullptr;
  }
  ht->size = size;
  return ht;
}

namespace {

// Only whole 4-byte words are hashed, at most 64 of them (256 bytes). With keylen 6, one word is
// hashed, so keys that differ only in bytes 4 and 5 share a bucket, and memcmp in the lookup still
// tells them apart.
uint32_t bucket_of(const hashtable_t *ht, const void *key, size_t keylen) {
  // Whole words only; the comparison covers every byte. Copied so that any key alignment works.
  uint32_t words[64];
  size_t nwords = keylen / 4;
  if (nwords > 64) nwords = 64;
  memcpy(words, key, nwords * 4);
  return jhash2(words, static_cast<uint32_t>(nwords), 0) % ht->size;
}

}  // namespace

hashtable_entry_t *hashtable_find_hash(hashtable_t *ht, const void *key, size_t keylen, uint32_t *r_hash) {
  if (ht == nullptr || key == nullptr || keylen == 0) {
    pr_debug("(!ht || !key || !keylen) failed\n");
    return nullptr;
  }
  uint32_t bucket = bucket_of(ht, key, keylen);
  if (r_hash != nullptr) *r_hash = bucket;
  for (hashtable_entry_t *e = ht->body[bucket]; e != nullptr; e = e->next) {
    if (e->keylen == keylen && memcmp(e->key, key, keylen) == 0) return e;
  }
  return nullptr;
}

hashtable_entry_t *hashtable_find(hashtable_t *ht, const void *key, size_t keylen) {
  return hashtable_find_hash(ht, key, keylen, nullptr);
}

hashtable_entry_t *hashtable_insert(hashtable_t *ht, const void *key, size_t keylen, void *value) {
  uint32_t bucket = 0;
  if (ht == nullptr || key == nullptr || keylen == 0) {
    pr_debug("(!ht || !key || !keylen) failed\n");
    return nullptr;
  }
  // On a duplicate key the existing entry comes back unchanged and `value` is not stored, so the
  // caller keeps ownership of it.
  hashtable_entry_t *found = hashtable_find_hash(ht, key, keylen, &bucket);
  if (found != nullptr) return found;
  hashtable_entry_t *e = static_cast<hashtable_entry_t *>(calloc(1, sizeof *e));
  if (e == nullptr) {
    pr_err("Failed to allocate hashtable entry\n");
    return nullptr;
  }
  e->key = static_cast<unsigned char *>(malloc(keylen));
  if (e->key == nullptr) {
    pr_err("Failed to allocate hashtable key\n");
    free(e);
    return nullptr;
  }
  memcpy(e->key, key, keylen);
  e->keylen = keylen;
  e->value = value;
  // A collision is counted when the bucket already held an entry, whether or not the new key
  // shares its hash.
  if (ht->body[bucket] != nullptr) ht->num_collisions++;
  e->next = ht->body[bucket];
  ht->body[bucket] = e;
  ht->count++;
  return e;
}

void hashtable_clear_all(hashtable_t *ht) {
  if (ht == nullptr) return;
  for (uint32_t i = 0; i < ht->size; i++) {
    hashtable_entry_t *e = ht->body[i];
    while (e != nullptr) {
      hashtable_entry_t *next = e->next;
      free(e->key);
      // The value is released with free(), so it must come from malloc or calloc, or be null.
      free(e->value);
      free(e);
      e = next;
    }
    ht->body[i] = nullptr;
  }
  ht->count = 0;
  ht->num_collisions = 0;
}

void hashtable_destroy(hashtable_t *ht) {
  if (ht == nullptr) return;
  // Clearing first frees every entry, key and value before the bucket array itself goes.
  hashtable_clear_all(ht);
  free(ht->body);
  free(ht);
}
