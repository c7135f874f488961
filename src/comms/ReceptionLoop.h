// ReceptionLoop: the reception thread shared by the real devices.
//
// It polls the device's file descriptor together with a wake pipe, reads each
// chunk as soon as it is pending and hands it to every subscriber in
// subscription order. The subscriber list outlives the thread, so subscriptions
// survive Close and Reconnect.
//
// Delivery runs under m_deliveryMutex, which Subscribe and UnSubscribe take
// when called from another thread: once UnSubscribe returns, the callback is
// neither running nor called again. Called from a callback (on the reception
// thread) they take nothing, so handlers may subscribe and unsubscribe there.
// A caller must not hold a lock that one of its callbacks takes while it
// unsubscribes.
#pragma once

#include <bootloader/comms/ReceiveData.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace Kestrix::Communication {

class ReceptionLoop {
 public:
  enum class ReadOutcome {
    Chunk,    // bytes were read into the chunk
    Nothing,  // nothing to hand over now (interrupted, an error that passes)
    End       // the device is gone: reception ends
  };
  // Reads what is pending on `fd` into `buffer` without blocking; sets nRead.
  using ReadFunction =
      std::function<ReadOutcome(int fd, std::span<std::uint8_t> buffer, std::size_t& nRead)>;
  // Drops the input pending on `fd` (called by Flush under the read lock).
  using DrainFunction = std::function<void(int fd)>;

  // `pSender` is the sender passed to the callbacks: the device.
  explicit ReceptionLoop(void* pSender);
  ReceptionLoop(const ReceptionLoop&) = delete;
  ReceptionLoop& operator=(const ReceptionLoop&) = delete;
  ~ReceptionLoop();

  // Starts the thread on `fd` (which the device keeps owning), reading at most
  // nBufferBytes at a time; throws DeviceError.
  void Start(int fd, std::size_t nBufferBytes, ReadFunction fnRead);
  // Stops and joins the thread; the fd may be closed afterwards. From a callback
  // it only asks the thread to end after that callback.
  void Stop();
  // Stops the thread, then closes `fd` and sets it to -1: a device's Close.
  // False when there was nothing open or close failed.
  bool StopAndClose(int& fd);
  // Drops pending input and any chunk read but not yet handed over.
  void Flush(int fd, const DrainFunction& fnDrain);
  // True once reception ended because the device went away.
  [[nodiscard]] bool HasEnded() const { return m_bEnded.load(); }

  bool Subscribe(const ReceiveData& callback);
  bool UnSubscribe(const ReceiveData& callback);

 private:
  struct Subscriber {
    ReceiveData callback;
    bool bActive = true;  // guarded by m_deliveryMutex
  };

  void Run(int fd, int nWakeFd, std::size_t nBufferBytes, const ReadFunction& fnRead);
  void Deliver(std::span<const std::uint8_t> chunk, std::uint64_t nGeneration);
  [[nodiscard]] bool OnReceptionThread() const;
  void JoinThread();

  void* m_pSender;
  std::thread m_thread;
  std::atomic<std::thread::id> m_rxThreadId{};
  int m_wakePipe[2] = {-1, -1};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bEnded{false};
  // Held around each read and around Flush, so a flush falls between two reads.
  std::mutex m_ioMutex;
  // Bumped by Flush; a chunk read under an older value is dropped.
  std::atomic<std::uint64_t> m_nFlushGeneration{0};
  std::mutex m_deliveryMutex;
  std::vector<std::shared_ptr<Subscriber>> m_subscribers;  // guarded by m_deliveryMutex
};

}  // namespace Kestrix::Communication
