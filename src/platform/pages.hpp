// Large blocks of memory straight from the OS. Implemented once per OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace converter::platform {

inline constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
inline constexpr std::size_t SMALL_PAGE = std::size_t{4} << 10;

// Large for memory that is filled whole: on virtual machines a fresh page
// costs a trap into the host, so one fault per 2 MiB is far cheaper than
// one per 4 KiB. Small for memory of which only a part is touched, where a
// huge page would be cleared whole for a few bytes.
enum class Pages { Large, Small };

// Maps `size` bytes of zeroed memory (a multiple of the page size). Large
// pages start on a LARGE_PAGE boundary where the system allows it (on
// Linux, advised for huge pages; small ones advised against them).
// nullptr when the memory cannot be had.
void* map_pages(std::size_t size, Pages pages = Pages::Large) noexcept;
void unmap_pages(void* pages, std::size_t size) noexcept;

// Makes every page of [data, data + size) present and writable in one call,
// as writing them would, without a fault per page; what they hold stays.
// false when the system cannot (the pages then fault in when written).
bool populate_pages(char* data, std::size_t size) noexcept;

// Advises [region, region + size) of memory from map_pages with
// Pages::Large (whole LARGE_PAGEs) for `pages`, for the pages not yet
// present. Nothing where the system has no such advice.
void advise_pages(char* region, std::size_t size, Pages pages) noexcept;

// Fresh memory that is filled whole, in the kind of page this host maps
// cheapest now. A fresh page costs a fault when first written, and on
// virtual machines each fault traps into the host. What the host charges
// differs from host to host and over time: a huge page it still backs
// (memory given back a moment ago) costs a fraction of 512 small ones, one
// it must back afresh more than they do, and free memory that lies
// scattered has no huge pages to spare. So the making present of pages
// (ready_pages) is timed per kind, and the kind is chosen by the cost per
// byte of the last few MiB of each: Large until some are measured, then
// Small until some are measured (`sampling`), then the cheaper. Large
// where the system cannot make pages present at once.
struct PageChoice {
  Pages pages;
  bool sampling;
};

// What making pages present has cost, by kind (Large, Small): about the
// last PAGE_COST_WINDOW bytes of each.
struct PageCosts {
  std::uint64_t bytes[2] = {};
  std::uint64_t nanoseconds[2] = {};
};
inline constexpr std::uint64_t PAGE_COST_SAMPLE = std::uint64_t{8} << 20;  // before a cost counts
inline constexpr std::uint64_t PAGE_COST_WINDOW = std::uint64_t{32} << 20;
// Counts `bytes` made present in `nanoseconds` to `pages`.
void add_page_cost(PageCosts& costs, Pages pages, std::uint64_t bytes,
                   std::uint64_t nanoseconds) noexcept;
// The kind that costs less per byte, huge pages when no dearer.
PageChoice cheaper_pages(const PageCosts& costs) noexcept;

// How fresh memory is used: filled whole, or touched only in part.
enum class Touch { Whole, Part };

// The kind of page for `size` bytes of fresh memory, for everyone who maps
// some: Small for memory of which only a part is touched or that is smaller
// than a large page (a huge page would be cleared whole for a few bytes);
// otherwise the kind that costs least now.
PageChoice choose_pages(std::size_t size, Touch touch) noexcept;

// Makes the pages of [data, data + size) present before they are written,
// as one call instead of a fault per page, where the system can, and
// counts its time to `pages`, the kind the memory was mapped or advised
// in. Bytes already written stay.
void ready_pages(char* data, std::size_t size, Pages pages) noexcept;

// Memory from map_pages, given back when the object goes.
class MappedPages {
 public:
  MappedPages() = default;
  // At least `size` bytes (rounded up to a multiple of the page size), in
  // the kind choose_pages() gives; empty when the memory cannot be had.
  explicit MappedPages(std::size_t size, Touch touch = Touch::Whole) noexcept
      : MappedPages(size, choose_pages(size, touch).pages) {}
  MappedPages(MappedPages&& other) noexcept
      : size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)) {}
  MappedPages& operator=(MappedPages&& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    return *this;
  }
  ~MappedPages() {
    if (data_ != nullptr) unmap_pages(data_, size_);
  }

  char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  MappedPages(std::size_t size, Pages pages) noexcept
      : size_(round_up(size, pages == Pages::Large ? LARGE_PAGE : SMALL_PAGE)),
        data_(static_cast<char*>(map_pages(size_, pages))) {
    if (data_ == nullptr) size_ = 0;
  }
  static std::size_t round_up(std::size_t size, std::size_t page) noexcept {
    return (size + page - 1) / page * page;
  }

  std::size_t size_ = 0;
  char* data_ = nullptr;
};

// Sets up the C library's heap for a process whose threads allocate while
// others fault in fresh pages: where the library allows it, one heap for
// every thread. Call before any thread starts.
void prepare_memory() noexcept;

}  // namespace converter::platform
