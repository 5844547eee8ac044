// Memory for large arrays that are read at random. Each mapping lies on a boundary of 2 MB and is
// offered to the kernel's transparent huge pages, so that reading it at random costs one entry of
// the translation cache per 2 MB instead of one per 4 KB: the graph of the neighbour index and its
// rows, hundreds of megabytes at a million rows, are read at random by every add and search.
// Where the kernel gives no huge pages the memory is ordinary pages, as from any other mapping.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace faskel {

// `bytes` of zeroed memory on a 2 MB boundary, or nullptr when it cannot be mapped.
[[nodiscard]] void* map_huge(std::size_t bytes) noexcept;

// Returns a mapping of map_huge, of the same size; nullptr does nothing.
void unmap_huge(void* p, std::size_t bytes) noexcept;

// An array of map_huge's memory, unmapped when dropped.
template <class T>
class HugeArray {
 public:
  HugeArray() = default;
  // Throws std::bad_alloc when the memory cannot be mapped.
  explicit HugeArray(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / 4 / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(map_huge(count * sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
    count_ = count;
  }
  HugeArray(HugeArray&& other) noexcept : data_(other.data_), count_(other.count_) {
    other.data_ = nullptr;
    other.count_ = 0;
  }
  HugeArray& operator=(HugeArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(count_, other.count_);
    return *this;
  }
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(const HugeArray&) = delete;
  ~HugeArray() { unmap_huge(data_, count_ * sizeof(T)); }

  T* get() const { return data_; }
  std::size_t size() const { return count_; }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace faskel
