// Record and memo slots: a header (checksum with the record number, state, flags, memo age,
// sequence) and the record or memo bytes (docs/file-format.md, "Slots").
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/keyed/decode_fault.hpp"

namespace tav::keyed::codec {

// Fills the slot (`size` bytes) of record `recno`: header, then `length` bytes of `data`, zeros
// after them.
void make_slot(char* slot, uint32_t size, uint32_t recno, uint8_t state, uint64_t seq,
               const char* data, size_t length, uint8_t flags = 0, uint16_t memo_age = 0);

// Whether a slot is a sound one of record `recno`: its checksum holds and its state is known;
// slot_fault says which failed.
Fault slot_fault(const char* slot, uint32_t size, uint32_t recno);
bool slot_ok(const char* slot, uint32_t size, uint32_t recno);

// The sequence the memo slot of a sound record slot must carry.
uint64_t memo_sequence(const char* slot);
// Whether the put that wrote this record slot left the memo slot as it was (a memo age).
bool memo_kept(const char* slot);

}  // namespace tav::keyed::codec
