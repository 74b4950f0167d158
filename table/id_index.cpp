// Ids: the index of entries by id (open addressing over the id packed into
// a word, so that a search compares words without touching the entry) and
// the form in which messages show an id.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/helpers.h"
#include "table/table.h"

static_assert(ID_SIZE <= 8, "an id must fit the index key");

// Ids hold at most ID_SIZE - 1 characters, so packing them is exact.
static uint64_t id_key(const char *id) {
    uint64_t key = 0;
    memcpy(&key, id, strnlen(id, ID_SIZE - 1));
    return key;
}

void id_index_open(id_index *index, size_t expected) {
    unsigned bits = 4;
    while ((size_t{1} << bits) < expected * 2) bits++;
    index->slots = static_cast<id_slot *>(alloc_or_wait((size_t{1} << bits) * sizeof(id_slot)));
    index->bits = bits;
    index->used = 0;
}

// The slot holding `key`, or the free slot where it would go.
static id_slot *index_slot(const id_index *index, uint64_t key) {
    size_t mask = (size_t{1} << index->bits) - 1;
    size_t i = static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> (64 - index->bits));
    while (index->slots[i].key && index->slots[i].key != key) i = (i + 1) & mask;
    return &index->slots[i];
}

service_entry *id_index_find(const id_index *index, const char *id) {
    uint64_t key = id_key(id);
    return key ? index_slot(index, key)->entry : nullptr;
}

// Keeps the first entry added for an id, the one a walk from the head of
// the list would find.
void id_index_add(id_index *index, service_entry *entry) {
    uint64_t key = id_key(entry->id);
    if (!key) return;   // the empty id: nothing looks it up
    if ((index->used + 1) * 2 > (size_t{1} << index->bits)) {
        id_index bigger;
        id_index_open(&bigger, size_t{1} << index->bits);
        for (size_t i = 0; i < (size_t{1} << index->bits); i++) {
            if (!index->slots[i].key) continue;
            *index_slot(&bigger, index->slots[i].key) = index->slots[i];
            bigger.used++;
        }
        free(index->slots);
        *index = bigger;
    }
    id_slot *slot = index_slot(index, key);
    if (slot->key) return;
    slot->key = key;
    slot->entry = entry;
    index->used++;
}

void id_index_close(id_index *index) {
    free(index->slots);
    index->slots = nullptr;
}


const char *shown_id(const char *id, char (&buffer)[SHOWN_ID_SIZE]) {
    size_t at = 0;
    for (size_t i = 0; i < ID_SIZE - 1 && id[i]; i++) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c == 0x7f) {
            buffer[at++] = '^';
            buffer[at++] = c == 0x7f ? '?' : static_cast<char>(c + 0x40);
        } else if (c >= 0x80 && c <= 0x9f) {
            snprintf(buffer + at, sizeof buffer - at, "\\%03o", c);
            at += 4;
        } else {
            buffer[at++] = static_cast<char>(c);
        }
    }
    buffer[at] = '\0';
    return buffer;
}
