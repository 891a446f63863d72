// A small chained hash table keyed by byte strings (the collectors' own endpoints).
#pragma once
#include <cstddef>
#include <cstdint>

struct hashtable_entry_t {
  unsigned char *key;  // owned copy
  size_t keylen;
  void *value;         // owned, freed with the entry
  hashtable_entry_t *next;
};
typedef hashtable_entry_t hashtable_entry;

struct hashtable_t {
  uint32_t size;
  uint32_t count;
  uint32_t num_collisions;
  hashtable_entry_t **body;
};
typedef hashtable_t hashtable;

hashtable_t *hashtable_create(uint32_t size);
hashtable_entry_t *hashtable_find(hashtable_t *ht, const void *key, size_t keylen);
// Also reports the bucket through r_hash when given.
hashtable_entry_t *hashtable_find_hash(hashtable_t *ht, const void *key, size_t keylen, uint32_t *r_hash);
// The existing entry for the key, or a new one at the head of its bucket; none on failure.
hashtable_entry_t *hashtable_insert(hashtable_t *ht, const void *key, size_t keylen, void *value);
void hashtable_clear_all(hashtable_t *ht);
void hashtable_destroy(hashtable_t *ht);
