// The process-wide registry of the engine's image and tensor buffers: heap,
// share-buffer (dma-buf with a CPU mapping) and OpenCL memory, with OpenCL
// views over them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kezo_mempool.h"

namespace cl {
class Buffer;
class Image2D;
}  // namespace cl

namespace prism {

enum MemoryType : int {
  HEAP = 0,
  DMA = 1,  // share buffer with a file descriptor and a CPU mapping
  CLBUFFER = 2,
  CLIMAGE = 3,
  DSPBUFFER = 4,
};

enum FlushMethod : int {
  CPU2DDR = 0,  // write CPU caches back before the device reads
  DDR2CPU = 1,  // make device writes visible to the CPU
};

// "HEAP", "DMA", ... ; "UNKNOWN" for any other value.
std::string memoryTypeName(int type);
// "CPU2DDR", "DDR2CPU"; "UNKNOWN" for any other value.
std::string flushMethodName(int method);

// How a buffer is to be seen by OpenCL. Plain buffer views use
// {CLBUFFER, CL_MEM_READ_WRITE} with everything else 0.
struct MemDesc {
  int32_t type = CLBUFFER;
  uint64_t flags = 0;  // cl_mem_flags
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t rowPitch = 0;
  uint32_t channelOrder = 0;     // cl_channel_order
  uint32_t channelDataType = 0;  // cl_channel_type
};

struct MemBlock {
  // The address handed out and the table key; for CLBUFFER the address of
  // the block's cl::Buffer object.
  void* addr = nullptr;
  uint64_t size = 0;           // usable bytes (heap: rounded up to a multiple of 4)
  uint64_t accountedSize = 0;  // added to the allocator's total; 0 for imported blocks
  int32_t fd = -1;
  int32_t offset = 0;
  bool cachable = false;
  int32_t type = HEAP;
  std::unique_ptr<KezoMemPoolBlock> poolDesc;  // memory-pool blocks only
  void* shareBufHandle = nullptr;
  void* poolHandle = nullptr;
  std::shared_ptr<cl::Buffer> clBuffer;
  std::shared_ptr<cl::Image2D> clImage;
};

// Owns one block and releases its memory by type when destroyed. A block
// entered by import describes memory the caller owns: only its views go.
class InternalPointer {
 public:
  InternalPointer(std::unique_ptr<MemBlock> block, bool ownsMemory);
  ~InternalPointer();
  InternalPointer(const InternalPointer&) = delete;
  InternalPointer& operator=(const InternalPointer&) = delete;

  MemBlock& block() { return *block_; }
  bool ownsMemory() const { return ownsMemory_; }
  // Forgets the memory without releasing it (its views are still dropped).
  void disown() { ownsMemory_ = false; }

 private:
  std::unique_ptr<MemBlock> block_;
  bool ownsMemory_;
};

class MemoryAllocator {
 public:
  // The process-wide allocator, created on first use. The memory-pool handle
  // matters only to the call that creates it, and only in memory-pool mode.
  static MemoryAllocator* getInstance(void* mempoolHandle);
  // Deletes the allocator with every block it holds; the next getInstance
  // creates a new one.
  static void destroyInstance();

  MemoryAllocator(const MemoryAllocator&) = delete;
  MemoryAllocator& operator=(const MemoryAllocator&) = delete;

  // Returns the new buffer's address. A failed share-buffer allocation returns
  // null after its failure line; refused types raise prism::Error. For
  // CLBUFFER the result is a cl::Buffer*, filled from hostData when given.
  void* allocate(const int& size, const int& type, const int& cachable, void* hostData);
  // Raises prism::Error for an address the allocator does not hold.
  void free(void* addr);
  // An OpenCL view (cl::Buffer* or cl::Image2D*) over the buffer at addr,
  // created once and kept until unImport; null for heap, DSP and other types.
  // An address the allocator does not hold is entered as a block of `size`
  // bytes with descriptor `fd` that adds nothing to the total.
  void* import(void* addr, const MemDesc& desc, int fd, int size);
  // Drops the views of the buffer; the buffer itself stays.
  void unImport(void* addr);
  void flushCache(void* addr, const int& method);
  int getFd(void* addr);
  int getSize(void* addr);
  // Releases every block.
  void clear();

 private:
  friend void freeBuffer(void* addr) noexcept;

  explicit MemoryAllocator(void* mempoolHandle);
  ~MemoryAllocator();

  MemBlock* findLocked(void* addr);
  bool freeLocked(void* addr);

  std::mutex mutex_;
  std::unordered_map<void*, std::unique_ptr<InternalPointer>> blocks_;
  void* shareBufHandle_ = nullptr;
  void* pMempoolHandle_ = nullptr;
  uint64_t total_ = 0;
  bool useMempool = false;  // nothing turns memory-pool mode on
  bool mempoolFromCaller = false;
};

// Returns a buffer to the process-wide allocator: the deleter of the nodes'
// shared buffer pointers. Never throws; an address the allocator does not
// hold is logged, a null address is ignored.
void freeBuffer(void* addr) noexcept;

// A cachable share buffer of the process-wide allocator, returned with
// freeBuffer when its last holder goes.
using DmaBuffer = std::shared_ptr<void>;

// Null when `bytes` is outside 1..INT_MAX (the allocator counts in int) or
// the allocation fails.
DmaBuffer allocateDmaBuffer(int64_t bytes);
// As above; a null result is also logged as the failure line of `function`
// at `line`.
DmaBuffer allocateDmaBuffer(int64_t bytes, const char* function, int line);

// The failure line of an allocation: function, "_", line, "malloc memory fail !!".
void reportAllocFailure(const char* function, int line);

}  // namespace prism
