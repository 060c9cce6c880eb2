#include "runtime/keyed/open_steps.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "runtime/keyed/bytes.hpp"
#include "runtime/keyed/creation_stub.hpp"
#include "runtime/keyed/data_file.hpp"
#include "runtime/keyed/journal_entry.hpp"
#include "runtime/keyed/journal_writer.hpp"
#include "runtime/keyed/key_values.hpp"
#include "runtime/keyed/memo_header.hpp"
#include "runtime/keyed/meta_copy.hpp"

namespace tav::keyed::detail {

using namespace codec;
using bytes::get64;

namespace {

uint64_t new_file_id() {
  std::random_device random;
  return (uint64_t(random()) << 32 | random()) ^
         uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A leftover of this creation (same file id) at `path` is removed; anything else stays and
// makes the creation fail.
int remove_own_leftover(FileServices& fs, const std::string& path, const char* magic,
                        uint32_t id_offset, uint64_t file_id) {
  int handle = -1;
  if (fs.open(path, OpenMode::kReadWriteNoFollow, handle) != 0) return 0;
  unsigned char bytes[64] = {};
  size_t got = 0;
  int error = fs.read(handle, 0, bytes, sizeof bytes, got);
  fs.close(handle);
  // Ours: made by this creation (its id), or cut before its first bytes were written.
  const bool unwritten =
      std::all_of(bytes, bytes + got, [](unsigned char byte) { return byte == 0; });
  if (error == 0 && (unwritten || (got >= id_offset + 8 && std::memcmp(bytes, magic, 8) == 0 &&
                                   get64(bytes + id_offset) == file_id)))
    return io(fs.remove(path));
  return 0;
}

// Whether a companion file of the description (memo, index, journal) in `dir` is a store file:
// it begins with its magic. (A stranger under a companion's name is refused by the creation,
// with that companion's code.)
bool store_companion_exists(FileServices& fs, const std::string& dir,
                            const FileDescription& description) {
  std::vector<std::pair<std::string, const char*>> companions = {{"JNL", format::kJournalMagic}};
  if (description.memo_length) companions.push_back({"MEM", format::kMemoMagic});
  for (size_t key = 0; key < description.keys.size(); ++key)
    companions.push_back({index_ext(key + 1), format::kIndexMagic});
  for (const auto& [extension, magic] : companions) {
    int handle = -1;
    if (fs.open(file_path(dir, description.name, extension), OpenMode::kReadWriteNoFollow,
                handle) != 0)
      continue;
    char bytes[8] = {};
    size_t got = 0;
    const int error = fs.read(handle, 0, bytes, sizeof bytes, got);
    fs.close(handle);
    if (error == 0 && got == sizeof bytes && std::memcmp(bytes, magic, sizeof bytes) == 0)
      return true;
  }
  return false;
}

}  // namespace

int fail(Opening& opening, int code, std::string_view extension, std::string detail) {
  opening.failure = {code, opening.context.description.name + "." + std::string(extension),
                     std::move(detail)};
  return code;
}

// Step 1. Opens NAME.DAT, creating it empty for create_file (never truncating), and locks it at
// once: nothing is created, truncated or renamed before the lock is held. The companions are
// looked for beside the file the name leads to (NAME.DAT may be a symbolic link).
int step1_open_and_lock(const Context& context, bool create, State& state) {
  const std::string path = file_path(context.directory, context.description.name, "DAT");
  if (int error =
          state.fs.open(path, create ? OpenMode::kOpenOrCreate : OpenMode::kReadWrite, state.dat)) {
    state.dat = -1;
    return code_for_errno(error, kFileNotFound);
  }
  if (int error = state.fs.lock(state.dat))
    return error == EWOULDBLOCK ? kFileAlreadyOpen : io(error);
  if (int error = state.fs.real_directory(path, state.directory))
    return code_for_errno(error, kPathNotFound);
  return 0;
}

// Step 2 for create_file, under the lock. An empty data file (or one whose creation was cut,
// holding the creation stub) gets its companions, each created exclusively, then its header. A
// companion that exists already and is not a leftover of this creation is refused with its own
// code. Any other data file is left as it is, to be opened.
int step2_create(Opening& opening) {
  State& state = opening.state;
  FileServices& fs = state.fs;
  const FileDescription& description = opening.context.description;
  uint64_t size = 0;
  if (int error = fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  unsigned char stub[format::creation::kBytes] = {};
  uint64_t file_id = 0;
  const bool resumed = size > 0;
  if (resumed) {
    size_t got = 0;
    if (int error = fs.read(state.dat, 0, stub, sizeof stub, got))
      return code_for_errno(error, kReadFault);
    if (!decode_creation_stub(stub, got, file_id).empty()) return 0;  // an existing file: open it
  } else {
    // The data file is missing or empty while files of a collection are beside it: it is the
    // data file that is wrong (lost, or emptied), and nothing is made over the others.
    if (store_companion_exists(fs, state.directory, description))
      return fail(opening, kInvalidDataFile, "DAT", "empty beside the collection's other files");
    file_id = new_file_id();
    encode_creation_stub(stub, file_id);
    if (int error = fs.write(state.dat, 0, stub, sizeof stub)) return io(error);
    if (int error = fs.sync_data(state.dat)) return io(error);
  }
  const std::string& dir = state.directory;
  const uint32_t slot_size = format::kSlotHeader + description.record_length;
  const uint32_t memo_slot_size =
      description.memo_length ? format::kSlotHeader + description.memo_length : 0;
  if (description.memo_length) {
    const std::string path = file_path(dir, description.name, "MEM");
    if (resumed)
      if (int code = remove_own_leftover(fs, path, format::kMemoMagic, format::memo_header::kFileId,
                                         file_id))
        return code;
    std::vector<unsigned char> page(format::kPageSize, 0);
    encode_memo_header(page.data(), file_id, description.memo_length, memo_slot_size);
    if (int code = write_new_file(fs, path, page.data(), page.size(), kInvalidMemoFile))
      return fail(opening, code, "MEM", code == kInvalidMemoFile ? "exists already" : "");
  }
  for (size_t key = 0; key < index_count(description); ++key) {
    const std::string path = file_path(dir, description.name, index_ext(key + 1));
    if (resumed)
      if (int code = remove_own_leftover(fs, path, format::kIndexMagic,
                                         format::index_header::kFileId, file_id))
        return code;
    auto none = [](const char*& entry) {
      entry = nullptr;
      return 0;
    };
    if (int code = IndexFile::build(fs, path, params_for(description, key, file_id), 0, none))
      return fail(opening, code, index_ext(key + 1),
                  code == kInvalidKeyFile ? "exists already" : "");
  }
  {
    const std::string path = file_path(dir, description.name, "JNL");
    if (resumed)
      if (int code = remove_own_leftover(fs, path, format::kJournalMagic,
                                         format::journal_header::kFileId, file_id))
        return code;
    const uint32_t entry_size = entry_size_for(slot_size, memo_slot_size);
    std::vector<unsigned char> image =
        journal_image(file_id, entry_size, journal_capacity(entry_size));
    if (int code = write_new_file(fs, path, image.data(), image.size(), kInvalidJournalFile))
      return fail(opening, code, "JNL", code == kInvalidJournalFile ? "exists already" : "");
  }
  if (int error = fs.sync_dir(dir)) return io(error);
  // The header page and meta copy A (sequence 0, checkpoint 0). The first sector, which holds
  // the stub, is written last and alone: until then the stub stands.
  std::vector<unsigned char> image(format::kSlotsOffset, 0);
  std::vector<unsigned char> page = encode_header(description, file_id);
  std::copy(page.begin(), page.end(), image.begin());
  encode_meta(image.data() + format::kMetaAOffset, Meta{0, 0, file_id, 0, 0, 0});
  if (int error = fs.write(state.dat, format::kSector, image.data() + format::kSector,
                           image.size() - format::kSector))
    return io(error);
  if (int error = fs.sync_data(state.dat)) return io(error);
  if (int error = fs.write(state.dat, 0, image.data(), format::kSector)) return io(error);
  if (int error = fs.sync_data(state.dat)) return io(error);
  return 0;
}

// Step 2. The header page and the stored description. An empty data file, or one holding only
// the creation stub, was never made completely: 2, as if it were missing (create_file goes on
// with it).
int step2_read_header(Opening& opening) {
  State& state = opening.state;
  uint64_t size = 0;
  if (int error = state.fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  if (size == 0) return kFileNotFound;
  std::vector<char> page(format::kPageSize, 0);
  size_t got = 0;
  if (int error = state.fs.read(state.dat, 0, page.data(), page.size(), got))
    return code_for_errno(error, kReadFault);
  uint64_t stub_id = 0;
  if (decode_creation_stub(reinterpret_cast<const unsigned char*>(page.data()), got, stub_id)
          .empty())
    return kFileNotFound;
  if (got != page.size()) return fail(opening, kInvalidDataFile, "DAT", "header: cut short");
  const Fault fault = decode_header(page.data(), opening.header);
  if (!fault.empty())
    return fail(opening, kInvalidDataFile, "DAT", "header: " + std::string(fault));
  return 0;
}

// Step 3. The stored description against the declaration: 47.
int step3_compare_description(Opening& opening) {
  if (!same_description(opening.header, opening.context.description))
    return fail(opening, kInvalidRecordDeclaration, "DAT", "another record layout");
  State& state = opening.state;
  state.file_id = opening.header.file_id;
  state.slot_size = format::kSlotHeader + opening.header.record_length;
  state.mslot_size =
      opening.header.memo_length ? format::kSlotHeader + opening.header.memo_length : 0;
  state.entry_size = entry_size_for(state.slot_size, state.mslot_size);
  state.capacity = journal_capacity(state.entry_size);
  return 0;
}

// Step 4. The newest valid meta copy. A damaged copy (not blank, failing its checks), or a
// blank one where the other's sequence shows it was written, may have been the newer one: the
// counts are then taken from the slots and the journal (salvage), and both copies are written
// again in step 8. No valid copy: 36.
int step4_read_meta(Opening& opening) {
  State& state = opening.state;
  bool have = false, blank_a = false, blank_b = false;
  int blank_copies = 0;
  Meta newest;
  for (uint64_t off : {format::kMetaAOffset, format::kMetaBOffset}) {
    unsigned char bytes[format::meta::kBytes];
    if (int error = read_exact(state.fs, state.dat, off, bytes, sizeof bytes, kInvalidDataFile))
      return error;
    Meta meta;
    MetaState copy = decode_meta(bytes, state.file_id, meta);
    if (copy == MetaState::kDamaged) opening.salvage = true;
    if (copy == MetaState::kBlank) {
      ++blank_copies;
      (off == format::kMetaBOffset ? blank_b : blank_a) = true;
    }
    if (copy != MetaState::kValid || (have && meta.sequence <= newest.sequence)) continue;
    have = true;
    newest = meta;
  }
  if (!have) return fail(opening, kInvalidDataFile, "DAT", "no sound meta copy");
  // Copy A holds sequence 0 from the creation and every even one, copy B every odd one: only B
  // beside sequence 0 may be blank. Any other blank copy was zeroed, perhaps the newer one.
  if (blank_copies > 1 || (blank_copies == 1 && !(blank_b && newest.sequence == 0))) {
    opening.salvage = true;
    opening.zeroed_a = blank_a;
    opening.zeroed_b = blank_b;
  }
  // B blank beside A's sequence 0: a file never checkpointed, or one whose B was zeroed; the
  // journal tells (step 6 salvages when it does not fit).
  opening.blank_newer_possible = blank_b && !opening.salvage;
  state.meta_seq = newest.sequence;
  state.ckpt = state.seq = newest.checkpoint;
  state.slot_count = newest.slot_count;
  state.free_head = opening.salvage ? 0 : newest.free_head;  // a lost free list only costs space
  state.live = newest.live;
  state.damaged_written = newest.damaged;
  std::vector<unsigned char> list(format::kKeptBytes, 0);
  size_t got = 0;
  if (int error = state.fs.read(state.dat, kept::offset_for(newest.sequence), list.data(),
                                list.size(), got))
    return code_for_errno(error, kReadFault);
  state.kept = kept::decode(list.data(), newest.sequence, state.slot_count);
  uint64_t size = 0;
  if (int error = state.fs.size(state.dat, size)) return code_for_errno(error, kReadFault);
  if (size < format::kSlotsOffset + uint64_t(state.slot_count) * state.slot_size)
    return fail(opening, kInvalidDataFile, "DAT", "shorter than its slot count");
  state.dat_alloc = (size - format::kSlotsOffset) / state.slot_size;
  return 0;
}

// Step 5. The memo file: missing 73; a link, or wrong in any way: 60.
int step5_open_memo(Opening& opening) {
  State& state = opening.state;
  if (!opening.header.memo_length) return 0;
  if (int error = state.fs.open(file_path(state.directory, opening.context.description.name, "MEM"),
                                OpenMode::kReadWriteNoFollow, state.mem)) {
    state.mem = -1;
    return fail(opening,
                error == ELOOP ? kInvalidMemoFile : code_for_errno(error, kMemoFileNotFound), "MEM",
                error == ELOOP ? "a symbolic link" : "");
  }
  unsigned char bytes[format::memo_header::kBytes];
  if (int error = read_exact(state.fs, state.mem, 0, bytes, sizeof bytes, kInvalidMemoFile))
    return fail(opening, error, "MEM", error == kInvalidMemoFile ? "header: cut short" : "");
  uint64_t size = 0;
  if (int error = state.fs.size(state.mem, size)) return code_for_errno(error, kReadFault);
  const Fault fault =
      check_memo_header(bytes, state.file_id, opening.header.memo_length, state.mslot_size);
  if (!fault.empty())
    return fail(opening, kInvalidMemoFile, "MEM", "header: " + std::string(fault));
  if (size < format::kMemoSlotsOffset + uint64_t(state.slot_count) * state.mslot_size)
    return fail(opening, kInvalidMemoFile, "MEM", "shorter than the slot count");
  state.mem_alloc = (size - format::kMemoSlotsOffset) / state.mslot_size;
  return 0;
}

}  // namespace tav::keyed::detail
