// The generic and the async proxy of shared memory: the record of generic-proxy writes and the
// proxy fences, against which warpgroup multiplies check the shared memory they read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block.h"
#include "hopper_internal.h"
#include "vsim/hopper.h"

namespace vsim::hopper_detail {
namespace {

constexpr std::uint32_t kWordBytes = 4;
constexpr unsigned char kFreshByte = 0xff;  // never-written dynamic shared memory
constexpr std::int16_t kNoWriter = -1;

}  // namespace

namespace {

// Per 4-byte word of the dynamic shared memory: the thread of the last recorded generic write,
// its fence count at the time and the kind of write; the bytes the recorded writes left. Per
// thread: the proxy fences it has issued. Each worker OS thread keeps one, reused by the blocks
// it runs one after another, so that a block maps no fresh pages for it.
struct ProxyRecord {
  std::vector<std::int16_t> writer;
  std::vector<std::uint32_t> epoch;
  std::vector<GenericWrite> how;
  std::vector<unsigned char> shadow;
  std::vector<std::uint32_t> fences;
};

// The worker's record while no block of the worker holds it; a second block running on the same
// worker at the same time (the blocks of a cluster) gets a record of its own.
thread_local ProxyRecord worker_record;
thread_local bool worker_record_taken = false;

ProxyRecord& take_record(std::unique_ptr<ProxyRecord>& own) {
  if (!worker_record_taken) {
    worker_record_taken = true;
    return worker_record;
  }
  own = std::make_unique<ProxyRecord>();
  return *own;
}

}  // namespace

// A block's record, reset when the block first needs it.
struct ProxyState {
  const char* window = nullptr;  // shared address 0
  std::uint32_t base = 0;
  std::unique_ptr<ProxyRecord> own;
  ProxyRecord& record = take_record(own);
  std::vector<std::int16_t>& writer = record.writer;
  std::vector<std::uint32_t>& epoch = record.epoch;
  std::vector<GenericWrite>& how = record.how;
  std::vector<unsigned char>& shadow = record.shadow;
  std::vector<std::uint32_t>& fences = record.fences;

  explicit ProxyState(const BlockState& b) {
    window = b.window;
    base = b.smem_address;
    const std::size_t words = (b.smem_size + kWordBytes - 1) / kWordBytes;
    writer.assign(words, kNoWriter);
    epoch.assign(words, 0);
    how.assign(words, GenericWrite::kNone);
    shadow.assign(words * kWordBytes, kFreshByte);
    fences.assign(static_cast<std::size_t>(b.thread_count), 0);
  }
  ~ProxyState() {
    if (own == nullptr) worker_record_taken = false;
  }
  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;
};

ProxyState& proxy_state_of(BlockState& b) { return block_local_of<ProxyState>(b); }

ProxyState& proxy_state() { return proxy_state_of(*this_thread().block); }

void record_async_write(ProxyState& s, std::uint32_t addr, std::uint32_t bytes) {
  if (bytes == 0) return;
  const std::uint32_t offset = addr - s.base;
  std::memcpy(&s.shadow[offset], s.window + addr, bytes);
  // Whole words only: a bulk copy writes multiples of 16 bytes at 16-byte aligned addresses.
  const std::uint32_t first = offset / kWordBytes, last = (offset + bytes - 1) / kWordBytes;
  for (std::uint32_t w = first; w <= last; ++w) {
    s.writer[w] = kNoWriter;
    s.how[w] = GenericWrite::kNone;
  }
}

const char* generic_write_name(GenericWrite how) {
  switch (how) {
    case GenericWrite::kStore: return "a shared store";
    case GenericWrite::kStmatrix: return "stmatrix";
    case GenericWrite::kCpAsync: return "cp.async (a generic-proxy write, made when it lands)";
    case GenericWrite::kNone: break;
  }
  return "no write";
}

void record_generic_write(ProxyState& s, std::uint32_t addr, std::uint32_t bytes, int writer,
                          GenericWrite how) {
  const std::uint32_t offset = addr - s.base;
  std::memcpy(&s.shadow[offset], s.window + addr, bytes);
  const std::uint32_t first = offset / kWordBytes, last = (offset + bytes - 1) / kWordBytes;
  const std::uint32_t epoch = s.fences[static_cast<std::size_t>(writer)];
  for (std::uint32_t w = first; w <= last; ++w) {
    s.writer[w] = static_cast<std::int16_t>(writer);
    s.epoch[w] = epoch;
    s.how[w] = how;
  }
}

void proxy_fence() {
  ++proxy_state().fences[static_cast<std::size_t>(this_thread().linear_tid)];
}

AsyncReadHazard async_read_hazard(ProxyState& s, std::uint32_t addr, const void* bits) {
  constexpr std::uint32_t kReadBytes = 16;
  const std::uint32_t offset = addr - s.base;
  AsyncReadHazard h;
  if (std::memcmp(&s.shadow[offset], bits, kReadBytes) != 0) {
    h.untracked = true;
    return h;
  }
  for (std::uint32_t w = offset / kWordBytes; w < (offset + kReadBytes) / kWordBytes; ++w) {
    const int writer = s.writer[w];
    if (writer != kNoWriter && s.fences[static_cast<std::size_t>(writer)] == s.epoch[w]) {
      h.writer = writer;
      h.how = s.how[w];
      return h;
    }
  }
  return h;
}

std::string block_thread_text(int linear_tid) {
  const dim3& d = this_thread().block_dim;
  const unsigned t = static_cast<unsigned>(linear_tid);
  return "thread (" + std::to_string(t % d.x) + "," + std::to_string(t / d.x % d.y) + "," +
         std::to_string(t / (d.x * d.y)) + ")";
}

}  // namespace vsim::hopper_detail

namespace vsim {

void st_shared(void* p, const void* value, std::size_t bytes, std::size_t align) {
  constexpr const char* kInstruction = "st.shared";
  const std::uint32_t addr = cvta_generic_to_shared(p);
  hopper_detail::check_shared_access(kInstruction, "store", addr,
                                     static_cast<std::uint32_t>(bytes),
                                     static_cast<std::uint32_t>(align));
  std::memcpy(p, value, bytes);
  hopper_detail::record_generic_write(addr, static_cast<std::uint32_t>(bytes),
                                      this_thread().linear_tid,
                                      hopper_detail::GenericWrite::kStore);
}

}  // namespace vsim
