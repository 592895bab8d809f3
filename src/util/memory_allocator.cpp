/*
 * Keeps a registry, keyed by address, of heap, DMA and OpenCL memory behind one process-wide
 * MemoryAllocator. allocate describes new memory in a MemBlock and enters it inside an owning
 * InternalPointer; import finds or enters a block and attaches an OpenCL view to it. Freeing or
 * clearing removes the entry, and the InternalPointer destructor then releases views and owned
 * memory. The allocator's mutex_ guards the map and the running total, so functions ending in
 * Locked expect it to be held, while g_creationMutex covers creating and deleting the instance.
 */
#include "util/memory_allocator.h"

#include <atomic>
#include <climits>
#include <exception>
#include <type_traits>
#include <utility>

#include "kezo_sharebuf.h"
#include "util/error.h"
#include "util/log.h"
#include "util/opencl_context.h"

namespace prism {
namespace {

// This unit as the locations of its errors name it.
constexpr const char* kUnit = "src/util/memory_allocator";

static_assert(std::is_same<cl_mem_flags, uint64_t>::value, "MemDesc::flags holds cl_mem_flags");

std::atomic<MemoryAllocator*> g_instance{nullptr};
std::mutex g_creationMutex;

// The line every allocation and clear writes about one block.
std::string bufferLine(const char* prefix, const MemBlock& block, size_t count, const char* lastText,
                       uint64_t lastValue) {
  return makeMessage(prefix, static_cast<const void*>(&block), ", buffer type = ", memoryTypeName(block.type),
                     ", addr = ", block.addr, ", size = ", block.size, ", fd = ", block.fd,
                     ", offset = ", block.offset, ", cachable = ", block.cachable,
                     ", total buffer num = ", count, lastText, lastValue);
}

// The OpenCL views; the context raises prism::Error on any failure.
void allocateClBufferLocked(MemBlock& block, void* hostData) {
  opencl::getGlobalOpenclContext("")->allocateClBuffer(&block, hostData);
  // The OpenCL handle doubles as the block's address, so such a buffer is looked up and freed by
  // its handle and not by a CPU pointer.
  block.addr = block.clBuffer.get();
}
void importClBufferLocked(MemBlock& block, const MemDesc& desc) {
  opencl::getGlobalOpenclContext("")->importClBuffer(&block, desc);
}
void importClImageLocked(MemBlock& block, const MemDesc& desc) {
  opencl::getGlobalOpenclContext("")->importClImage(&block, desc);
}

// A remaining allocator is deleted at process exit. OpenCL views released then
// may find the driver table already emptied; its forwarders only fail.
struct ExitCleanup {
  // Being declared after g_instance and g_creationMutex, this object is destroyed before them, so
  // both are still usable here.
  ~ExitCleanup() { MemoryAllocator::destroyInstance(); }
} g_exitCleanup;

}  // namespace

std::string memoryTypeName(int type) {
  switch (type) {
    case HEAP: return "HEAP";
    case DMA: return "DMA";
    case CLBUFFER: return "CLBUFFER";
    case CLIMAGE: return "CLIMAGE";
    case DSPBUFFER: return "DSPBUFFER";
    default: return "UNKNOWN";
  }
}

std::string flushMethodName(int method) {
  switch (method) {
    case CPU2DDR: return "CPU2DDR";
    case DDR2CPU: return "DDR2CPU";
    default: return "UNKNOWN";
  }
}

// Takes over the description in any case; ownsMemory says whether the destructor also releases the
// memory described. allocate passes true, import passes false for memory that belongs to its
// caller.
InternalPointer::InternalPointer(std::unique_ptr<MemBlock> block, bool ownsMemory)
    : block_(std::move(block)), ownsMemory_(ownsMemory) {}

// Runs inside free and clear, and so inside destructors: failures are logged.
InternalPointer::~InternalPointer() {
  MemBlock& b = *block_;
  // Memory that is not owned skips the switch, and just its views and pool descriptor are dropped
  // below.
  if (ownsMemory_) {
    switch (b.type) {
      case HEAP:
        // Must match the new uint8_t[] in allocate, hence the cast back from void*.
        delete[] static_cast<uint8_t*>(b.addr);
        break;
      case DMA: {
        int err = 0;
        if (b.poolHandle != nullptr) {
          err = MemPoolFree(b.poolHandle, b.addr);
        } else {
          // Views go before the memory they map.
          b.clBuffer.reset();
          b.clImage.reset();
          err = kezoShareBufRelease(&b.shareBufHandle, &b.fd, &b.addr);
        }
        if (err != 0) reportFailure(makeMessage("InternalPointer failed to release dma buffer, err = ", err));
        break;
      }
      case CLBUFFER:
        b.clBuffer.reset();
        break;
      case CLIMAGE:
        b.clImage.reset();
        break;
      // allocate throws for this type, so there is no memory to give back.
      case DSPBUFFER:
        break;
      default:
        reportFailure(makeMessage("InternalPointer try to release unkonwn buffer type: ", memoryTypeName(b.type)));
        break;
    }
  }
  // Reached by owned and unowned blocks alike; views already reset in the switch are empty by now,
  // and resetting them again does nothing.
  b.clBuffer.reset();
  b.clImage.reset();
  b.poolDesc.reset();
}

// The first load avoids the lock once the instance exists; the second, under the lock, stops two
// threads from both creating one. mempoolHandle matters just to the call that creates the instance
// and is ignored by later ones. If the constructor throws, g_instance stays null and the next call
// tries again.
MemoryAllocator* MemoryAllocator::getInstance(void* mempoolHandle) {
  MemoryAllocator* instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::lock_guard<std::mutex> lock(g_creationMutex);
  instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new MemoryAllocator(mempoolHandle);
    g_instance.store(instance, std::memory_order_release);
  }
  return instance;
}

// Does nothing when there is no instance. Pointers obtained from getInstance earlier are dangling
// afterwards, and a later getInstance builds a new allocator with an empty registry.
void MemoryAllocator::destroyInstance() {
  std::lock_guard<std::mutex> lock(g_creationMutex);
  delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}

MemoryAllocator::MemoryAllocator(void* mempoolHandle) {
  blocks_.max_load_factor(1.0f);
  shareBufHandle_ = kezoCreateShareBufAllocHandler();
  if (useMempool) {
    if (mempoolHandle != nullptr) {
      pMempoolHandle_ = mempoolHandle;
      mempoolFromCaller = true;
      reportLine(4, kLogDebug, "MemoryAllocator constructor use input mempool.");
    } else {
      KezoMemPoolConfig config{};
      config.mode = 1;
      const int err = CreateMemPool(&config, &pMempoolHandle_);
      if (err != 0) {
        // A throwing constructor gets no destructor call, so the share buffer handler has to be
        // released here or it would leak.
        kezoReleaseShareBufAllocHandler(&shareBufHandle_);
        PRISM_THROW(makeMessage("MemoryAllocator failed to create mempool handle, err = ", err));
      }
      SetMemPoolSize(pMempoolHandle_, 0);
      reportLine(4, kLogDebug, "MemoryAllocator constructor create mempool.");
    }
  }
  reportFailure(makeMessage("MemoryAllocator construtor, dma handle = ", shareBufHandle_,
                            ", mempool handle = ", pMempoolHandle_));
}

MemoryAllocator::~MemoryAllocator() {
  // Blocks go first because releasing them uses the share buffer handler and the pool, which are
  // given up below.
  clear();
  const int err = kezoReleaseShareBufAllocHandler(&shareBufHandle_);
  if (err != 0) reportFailure(makeMessage("MemoryAllocator failed to release dma handle, err = ", err));
  // A pool handed in by the caller stays the caller's to destroy.
  if (useMempool && !mempoolFromCaller && pMempoolHandle_ != nullptr) {
    reportFailure("MemPool Destroy MemPool Begin!~");
    const int poolErr = DestroyMemPool(pMempoolHandle_);
    if (poolErr != 0) reportFailure(makeMessage("MemoryAllocator failed to release mempool handle, err = ", poolErr));
    pMempoolHandle_ = nullptr;
    reportFailure(makeMessage("MemPool Destroy MemPool End!~ pMempoolHandle_:", pMempoolHandle_));
  }
}

// The pointer stays valid until the entry is erased, even if the map rehashes, because the map
// holds the blocks indirectly. Use it only while mutex_ is held.
MemBlock* MemoryAllocator::findLocked(void* addr) {
  auto it = blocks_.find(addr);
  return it == blocks_.end() ? nullptr : &it->second->block();
}

// Failures come in two forms: a failed DMA allocation is logged and gives nullptr, while a
// negative size or an unsupported type throws. hostData is used by the CLBUFFER case alone.
void* MemoryAllocator::allocate(const int& size, const int& type, const int& cachable, void* hostData) {
  std::lock_guard<std::mutex> lock(mutex_);
  PRISM_CHECK(size >= 0);

  auto block = std::make_unique<MemBlock>();
  block->size = static_cast<uint64_t>(size);
  // The total counts requested bytes, whereas size may be rounded up below. Keeping the amount
  // here lets removal subtract exactly what was added.
  block->accountedSize = static_cast<uint64_t>(size);
  block->fd = -1;
  block->offset = 0;
  block->cachable = cachable != 0;
  block->type = type;
  block->shareBufHandle = shareBufHandle_;
  if (useMempool) {
    block->poolHandle = pMempoolHandle_;
    // flushCache also reads this descriptor, to tell pool memory from share buffer memory.
    block->poolDesc = std::make_unique<KezoMemPoolBlock>();
  }

  switch (type) {
    case HEAP: {
      // Rounds up to a multiple of 4: for 10, 13 with its low two bits cleared is 12, while 12
      // stays 12.
      const uint64_t rounded = (block->size + 3) & ~uint64_t{3};
      block->addr = new uint8_t[rounded];
      block->size = rounded;
      break;
    }
    case DMA:
      if (useMempool) {
        int status = 0;
        MemPoolAlloc(pMempoolHandle_, block->size, "TALA", "PRISM", block->poolDesc.get(), 3, &status);
        if (status != 0) {
          reportFailure(makeMessage("allocate", "_", 171, "_", " MemPoolAlloc failed=", status, " allocateSize:", size));
          // The block is not yet in an InternalPointer, so leaving here discards just the
          // description and attempts no release.
          return nullptr;
        }
        block->addr = block->poolDesc->addr;
        block->fd = block->poolDesc->fd;
      } else {
        const int status = kezoShareBufAllocWithCache(&shareBufHandle_, block->size, cachable != 0 ? 1 : 0,
                                                      &block->fd, &block->addr);
        if (status != 0 || block->addr == nullptr) {
          reportFailure(makeMessage("allocate", "_", 165, "_", "kezoShareBufAllocWithCache failed=", status));
          return nullptr;
        }
      }
      break;
    case CLBUFFER:
      allocateClBufferLocked(*block, hostData);
      break;
    case CLIMAGE:
      PRISM_THROW("MemoryAllocator try to allocate cl image.");
    case DSPBUFFER:
      PRISM_THROW("MemoryAllocator try to allocate dsp buffer.");
    default:
      PRISM_THROW(makeMessage("MemoryAllocator try to allocate unsupported memory type: ", memoryTypeName(type)));
  }

  void* addr = block->addr;
  auto it = blocks_.find(addr);
  if (it != blocks_.end()) {
    // The address was just handed out again, so the old entry describes memory
    // that no longer exists: forget it rather than releasing the new block.
    total_ -= it->second->block().accountedSize;
    it->second->disown();
    blocks_.erase(it);
  }
  total_ += block->accountedSize;
  // Taken before the move below, which leaves block null; the MemBlock itself stays where it is,
  // so the reference remains good for the log line.
  MemBlock& entered = *block;
  blocks_.emplace(addr, std::make_unique<InternalPointer>(std::move(block), true));
  reportLine(3, kLogInfo, bufferLine("MemoryAllocator allocate buffer ", entered, blocks_.size(),
                                     ", total allocated size = ", total_));
  return addr;
}

// Gives false for an unknown address and leaves the reaction to the caller: free throws,
// freeBuffer logs.
bool MemoryAllocator::freeLocked(void* addr) {
  auto it = blocks_.find(addr);
  if (it == blocks_.end()) return false;
  // Moved out of the map so that the entry and the total are already updated when holder.reset()
  // releases the memory.
  std::unique_ptr<InternalPointer> holder = std::move(it->second);
  total_ -= holder->block().accountedSize;
  blocks_.erase(it);
  holder.reset();
  return true;
}

void MemoryAllocator::free(void* addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!freeLocked(addr)) PRISM_THROW(makeMessage("MemoryAllocator try to free unknow buffer, addr = ", addr));
}

void MemoryAllocator::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    const MemBlock& b = it->second->block();
    // Written before the removal, so the count and total are reduced by hand: with three blocks,
    // the first line reports 2 remaining.
    reportLine(4, kLogDebug, bufferLine("MemoryAllocator clear buffer ", b, blocks_.size() - 1,
                                        ", remain allocated size = ", total_ - b.accountedSize));
    // Has to precede the erase, which destroys the block that b refers to.
    total_ -= b.accountedSize;
    it = blocks_.erase(it);
  }
  total_ = 0;
}

// Returns the OpenCL view chosen by desc.type, or nullptr for a heap block or a type without a
// view. For memory the allocator owns, size and fd are ignored in favour of the recorded ones; for
// other memory they refresh the entry, a negative size counting as 0.
void* MemoryAllocator::import(void* addr, const MemDesc& desc, int fd, int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t importedSize = static_cast<uint64_t>(size < 0 ? 0 : size);
  auto known = blocks_.find(addr);
  MemBlock* block = known == blocks_.end() ? nullptr : &known->second->block();
  // Importing 4096 bytes and then 8192 at the same address drops the old views, so a new one is
  // made below; repeating the same size and fd keeps them.
  if (block != nullptr && !known->second->ownsMemory() && (block->size != importedSize || block->fd != fd)) {
    // The caller's memory at this address is described anew (a buffer that
    // grew, or another descriptor): views of the old description would reach
    // past it or into other memory, so they go.
    block->size = importedSize;
    block->fd = fd;
    block->clBuffer.reset();
    block->clImage.reset();
  }
  if (block == nullptr) {
    reportLine(2, kLogWarn, makeMessage("MemoryAllocator try to import unknow buffer, fd = ", fd));
    auto created = std::make_unique<MemBlock>();
    created->addr = addr;
    created->size = importedSize;
    // Foreign memory adds nothing to the total, and so subtracts nothing when its entry is
    // removed.
    created->accountedSize = 0;
    created->fd = fd;
    created->offset = 0;
    created->cachable = true;
    created->type = desc.type;
    created->shareBufHandle = shareBufHandle_;
    created->poolHandle = pMempoolHandle_;
    // Read before created is moved into the map; the pointer stays good because the block does not
    // move.
    block = created.get();
    blocks_.emplace(addr, std::make_unique<InternalPointer>(std::move(created), false));
  }
  if (block->type == HEAP) {
    reportFailure("MemoryAllocator try to import heap buffer, don't support!");
    return nullptr;
  }
  switch (desc.type) {
    case DSPBUFFER:
      reportFailure("MemoryAllocator try to import dsp buffer, haven't been supported.");
      return nullptr;
    case CLIMAGE:
      reportLine(2, kLogWarn, "MemoryAllocator try to import cl image, not recommended.");
      // An existing view is returned as it is, without looking at the rest of desc. A block can
      // hold an image and a buffer view side by side.
      if (!block->clImage) {
        importClImageLocked(*block, desc);
        reportLine(4, kLogDebug, makeMessage("MemoryAllocator import cl image from share buffer, share buffer = ",
                                             static_cast<const void*>(block), ", cl image = ",
                                             static_cast<const void*>(block->clImage.get())));
      }
      return block->clImage.get();
    case CLBUFFER:
      // A block allocated as CLBUFFER already has its buffer, so importing it just returns that
      // handle.
      if (!block->clBuffer) {
        importClBufferLocked(*block, desc);
        reportLine(4, kLogDebug, makeMessage("MemoryAllocator import cl buffer from share buffer, share buffer = ",
                                             static_cast<const void*>(block), ", cl buffer = ",
                                             static_cast<const void*>(block->clBuffer.get())));
      }
      return block->clBuffer.get();
    default:
      reportFailure(makeMessage("MemoryAllocator try to import unknown type: ", memoryTypeName(desc.type)));
      return nullptr;
  }
}

// Drops both kinds of view but keeps the entry and its memory, so a later import can create views
// again. Handles returned by earlier imports must no longer be used unless the user holds a
// reference of its own.
void MemoryAllocator::unImport(void* addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  MemBlock* block = findLocked(addr);
  if (block == nullptr) PRISM_THROW(makeMessage("MemoryAllocator try to unImport unknow buffer, addr = ", addr));
  if (block->clBuffer) {
    reportLine(4, kLogDebug,
               makeMessage("MemoryAllocator unimport clBuffer ", static_cast<const void*>(block->clBuffer.get())));
    block->clBuffer.reset();
  }
  if (block->clImage) {
    reportLine(4, kLogDebug,
               makeMessage("MemoryAllocator unimport clImage ", static_cast<const void*>(block->clImage.get())));
    block->clImage.reset();
  }
}

// On both routes CPU2DDR ends a CPU access and DDR2CPU starts one. An unknown address or a failed
// sync throws, while a heap block or an unknown method is just logged.
void MemoryAllocator::flushCache(void* addr, const int& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  MemBlock* block = findLocked(addr);
  if (block == nullptr) PRISM_THROW(makeMessage("MemoryAllocator try to flush cache of unknow buffer, addr = ", addr));
  if (block->type == HEAP) {
    reportFailure("MemoryAllocator try to flush heap buffer!");
    return;
  }
  // Both are needed: an imported block may carry the pool handle too but has no pool descriptor,
  // so it is synchronised through its descriptor fd below.
  if (block->poolDesc != nullptr && block->poolHandle != nullptr) {
    if (method == CPU2DDR) {
      const int err = MemPoolCpuCacheSyncEnd(block->poolHandle, block->addr);
      if (err != 0) PRISM_THROW(makeMessage("MemoryAllocator failed to execute MemPoolCpuCacheSyncEnd, err = ", err));
    } else if (method == DDR2CPU) {
      const int err = MemPoolCpuCacheSyncStart(block->poolHandle, block->addr);
      if (err != 0) PRISM_THROW(makeMessage("MemoryAllocator failed to execute MemPoolCpuCacheSyncStart, err = ", err));
    } else {
      reportFailure(makeMessage("MemoryAllocator try to flush cache with unknown method : ", flushMethodName(method)));
    }
    return;
  }
  if (method == CPU2DDR) {
    const int err = kezoShareBufCPUSyncEnd(block->shareBufHandle, block->fd, 3, 0, 0);
    if (err != 0) PRISM_THROW(makeMessage("MemoryAllocator failed to execute kezoShareBufCPUSyncEnd, err = ", err));
  } else if (method == DDR2CPU) {
    const int err = kezoShareBufCPUSyncStart(block->shareBufHandle, block->fd, 3, 0, 0);
    if (err != 0) PRISM_THROW(makeMessage("MemoryAllocator failed to execute kezoShareBufCPUSyncStart, err = ", err));
  } else {
    reportFailure(makeMessage("MemoryAllocator try to flush cache with unknown method : ", method));
  }
}

int MemoryAllocator::getFd(void* addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  MemBlock* block = findLocked(addr);
  if (block == nullptr) PRISM_THROW(makeMessage("MemoryAllocator try to get fd of unknow buffer, addr = ", addr));
  // The block's type decides, not the stored fd: memory that import entered as CLBUFFER also
  // yields -1.
  if (block->type == DMA) return block->fd;
  reportLine(2, kLogWarn, "MemoryAllocator try to get fd from heap buffer!");
  return -1;
}

// Heap blocks report the rounded size, so a request for 10 bytes gives 12; imported memory reports
// the size last given to import.
int MemoryAllocator::getSize(void* addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  MemBlock* block = findLocked(addr);
  if (block == nullptr) PRISM_THROW(makeMessage("MemoryAllocator try to get size of unknow buffer, addr = ", addr));
  return static_cast<int32_t>(block->size);
}

// Serves as the deleter of DmaBuffer, so nothing may escape it: an unknown address is logged
// instead of thrown, and null is ignored.
void freeBuffer(void* addr) noexcept {
  if (addr == nullptr) return;
  try {
    MemoryAllocator* allocator = MemoryAllocator::getInstance(nullptr);
    bool known = false;
    {
      // The lock covers just the removal and ends before the failure is logged.
      std::lock_guard<std::mutex> lock(allocator->mutex_);
      known = allocator->freeLocked(addr);
    }
    if (!known) reportFailure(makeMessage("MemoryAllocator try to free unknow buffer, addr = ", addr));
  } catch (const std::exception& e) {
    reportFailure(makeMessage("freeBuffer failed: ", e.what()));
  } catch (...) {
  }
}

DmaBuffer allocateDmaBuffer(int64_t bytes) {
  // allocate takes an int, so larger counts are refused here before the cast could change them.
  if (bytes <= 0 || bytes > INT_MAX) return nullptr;
  void* addr = MemoryAllocator::getInstance(nullptr)->allocate(static_cast<int>(bytes), DMA, 1, nullptr);
  if (addr == nullptr) return nullptr;
  return DmaBuffer(addr, freeBuffer);
}

// Adds a log line naming the call site when the buffer is null; the caller still has to test the
// result.
DmaBuffer allocateDmaBuffer(int64_t bytes, const char* function, int line) {
  DmaBuffer buffer = allocateDmaBuffer(bytes);
  if (buffer == nullptr) reportAllocFailure(function, line);
  return buffer;
}

void reportAllocFailure(const char* function, int line) {
  reportFailure(makeMessage(function, "_", line, "malloc memory fail !!"));
}

}  // namespace prism
