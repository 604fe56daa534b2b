// Pipes on Windows. Ends used in this process are opened for overlapped I/O
// (which makes the pipe a named pipe, see platform/pipe.h), so a read or a
// write waits in WaitForMultipleObjects for its completion, the deadline or
// interrupt() (reads), and a wait that ends early cancels the operation
// (CancelIoEx) before it returns. The end a child gets (makeForChild) is
// synchronous, as a child expects its standard streams to be, and is read
// or written here with plain blocking calls until it is handed over.
//
// Standard input may be a console or an anonymous pipe, which has no
// overlapped I/O: a pump thread of its own reads it with blocking reads and
// hands the bytes over under a condition variable, which the read waits on
// with its deadline. The pump thread ends at the end of input; a reader
// closed before that leaves it blocked in its read until input comes or the
// process ends (it owns its handle and its state, so nothing dangles).
#include "pipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "platform/syserror.h"
#include "platform/win32.h"

namespace omrel::devkit {

const Error& errPipeTimeout = Error::keep(Error::make("i/o timeout"));
const Error& errPipeInterrupted = Error::keep(Error::make("interrupted"));

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;  // standard input's pump reads this much at a time
// One ReadFile or WriteFile moves at most this much.
constexpr size_t kMaxTransfer = 1 << 20;

Error osError(std::string_view what, DWORD code) {
  return Error::make(std::string(what) + ": " + systemError(static_cast<long>(code)).text());
}

// Milliseconds to wait until the deadline: INFINITE without one, 0 when past.
DWORD waitMillis(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  constexpr auto kLongest = static_cast<long long>(INFINITE - 1);
  return static_cast<DWORD>(std::min<long long>(left.count(), kLongest));
}

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Standard input read by a thread of its own (see the top of the file).
struct InputPump {
  HANDLE h = nullptr;  // owned by the pump thread
  std::mutex mu;
  std::condition_variable cv;
  std::string data;  // read and not yet taken
  bool ended = false;
  Error failure;  // with ended: why the input ended, none at end of input
  bool interrupted = false;
  bool closed = false;

  static void run(std::shared_ptr<InputPump> p) {
    std::string chunk(kPipeBuffer, '\0');
    for (;;) {
      {
        std::unique_lock lock(p->mu);
        p->cv.wait(lock, [&] { return p->data.empty() || p->closed; });
        if (p->closed) break;
      }
      DWORD got = 0;
      const BOOL ok = ReadFile(p->h, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr);
      const DWORD code = ok ? 0 : GetLastError();
      std::lock_guard lock(p->mu);
      if (ok && got > 0) {
        p->data.append(chunk.data(), got);
      } else if (ok || code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
        p->ended = true;
      } else {
        p->ended = true;
        p->failure = osError("read", code);
      }
      p->cv.notify_all();
      if (p->ended) break;
    }
    closeHandle(p->h);
  }
};

}  // namespace

struct PipeReader::Impl {
  HANDLE h = nullptr;
  bool overlapped = false;
  HANDLE io = nullptr;    // completion event of the overlapped read
  HANDLE wake = nullptr;  // set for good by interrupt()
  std::atomic<bool> interrupted{false};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<InputPump> pump;  // standard input only

  ~Impl() {
    closeHandle(h);
    closeHandle(io);
    closeHandle(wake);
    if (pump) {
      std::lock_guard lock(pump->mu);
      pump->closed = true;
      pump->cv.notify_all();
    }
  }

  Result<size_t> readPump(std::span<char> buf) {
    InputPump& p = *pump;
    std::unique_lock lock(p.mu);
    auto ready = [&] { return !p.data.empty() || p.ended || p.interrupted; };
    if (deadline) {
      p.cv.wait_until(lock, *deadline, ready);
    } else {
      p.cv.wait(lock, ready);
    }
    if (!p.data.empty()) {
      const size_t n = std::min(buf.size(), p.data.size());
      std::copy_n(p.data.data(), n, buf.data());
      p.data.erase(0, n);
      p.cv.notify_all();
      return {n, {}};
    }
    if (p.ended) return {0, p.failure ? p.failure : errEOF};
    if (p.interrupted) return {0, errPipeInterrupted};
    return {0, errPipeTimeout};
  }

  Result<size_t> readOverlapped(std::span<char> buf) {
    const DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxTransfer));
    for (;;) {
      // Once interrupted, a read still returns what the pipe already holds.
      const bool stopped = interrupted.load();
      if (stopped) {
        DWORD avail = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
          const DWORD code = GetLastError();
          if (code == ERROR_BROKEN_PIPE) return {0, errEOF};
          return {0, osError("read", code)};
        }
        if (avail == 0) return {0, errPipeInterrupted};
      }
      OVERLAPPED ov{};
      ov.hEvent = io;
      DWORD got = 0;
      if (ReadFile(h, buf.data(), want, &got, &ov)) {
        if (got > 0) return {static_cast<size_t>(got), {}};
        continue;
      }
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return {0, errEOF};
      if (code != ERROR_IO_PENDING) return {0, osError("read", code)};
      // Interrupted with bytes in the pipe: the read completes at once.
      HANDLE events[2] = {io, wake};
      const DWORD woke = WaitForMultipleObjects(stopped ? 1 : 2, events, FALSE,
                                                stopped ? INFINITE : waitMillis(deadline));
      if (woke != WAIT_OBJECT_0) CancelIoEx(h, &ov);
      if (GetOverlappedResult(h, &ov, &got, TRUE)) {
        if (got > 0) return {static_cast<size_t>(got), {}};
        continue;
      }
      code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return {0, errEOF};
      if (code != ERROR_OPERATION_ABORTED) return {0, osError("read", code)};
      if (woke == WAIT_TIMEOUT) return {0, errPipeTimeout};
      // Woken by interrupt(): look once more, now as interrupted.
    }
  }

  // The child's end, before it is handed over: plain blocking reads.
  Result<size_t> readSync(std::span<char> buf) {
    DWORD got = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(std::min(buf.size(), kMaxTransfer)), &got,
                  nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return {0, errEOF};
      return {0, osError("read", code)};
    }
    if (got == 0) return {0, errEOF};
    return {static_cast<size_t>(got), {}};
  }
};

void PipeReader::DeleteImpl::operator()(Impl* impl) const { delete impl; }
PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(impl.release()) {}

Result<PipeReader> PipeReader::standardInput() {
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(),
                       &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {{}, osError("standard input", GetLastError())};
  }
  auto pump = std::make_shared<InputPump>();
  pump->h = own;
  auto impl = std::make_unique<Impl>();
  impl->pump = pump;
  std::thread(InputPump::run, std::move(pump)).detach();
  return {PipeReader(std::move(impl)), {}};
}

bool PipeReader::isOpen() const { return impl_ && (impl_->pump || impl_->h != nullptr); }

Result<size_t> PipeReader::read(std::span<char> buf) {
  if (!isOpen()) return {0, Error::make("read: pipe is closed")};
  if (buf.empty()) return {0, {}};
  if (impl_->pump) return impl_->readPump(buf);
  if (!impl_->overlapped) return impl_->readSync(buf);
  return impl_->readOverlapped(buf);
}

void PipeReader::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (impl_) impl_->deadline = deadline;
}

void PipeReader::interrupt() {
  if (!impl_) return;
  impl_->interrupted.store(true);
  if (impl_->wake != nullptr) SetEvent(impl_->wake);
  if (impl_->pump) {
    std::lock_guard lock(impl_->pump->mu);
    impl_->pump->interrupted = true;
    impl_->pump->cv.notify_all();
  }
}

void PipeReader::close() { impl_.reset(); }

struct PipeWriter::Impl {
  HANDLE h = nullptr;
  bool overlapped = false;
  HANDLE io = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  ~Impl() {
    closeHandle(h);
    closeHandle(io);
  }
};

void PipeWriter::DeleteImpl::operator()(Impl* impl) const { delete impl; }
PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(impl.release()) {}

bool PipeWriter::isOpen() const { return impl_ && impl_->h != nullptr; }

Error PipeWriter::write(std::string_view data) {
  if (!isOpen()) return Error::make("write: pipe is closed");
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
    DWORD put = 0;
    if (!impl_->overlapped) {
      if (!WriteFile(impl_->h, data.data(), want, &put, nullptr))
        return osError("write", GetLastError());
    } else {
      OVERLAPPED ov{};
      ov.hEvent = impl_->io;
      if (!WriteFile(impl_->h, data.data(), want, &put, &ov)) {
        DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) return osError("write", code);
        // The pipe is full: wait until the reader takes enough, within the
        // deadline.
        const DWORD woke = WaitForSingleObject(impl_->io, waitMillis(impl_->deadline));
        if (woke != WAIT_OBJECT_0) CancelIoEx(impl_->h, &ov);
        if (!GetOverlappedResult(impl_->h, &ov, &put, TRUE)) {
          code = GetLastError();
          if (code == ERROR_OPERATION_ABORTED) return errPipeTimeout;
          return osError("write", code);
        }
        if (woke != WAIT_OBJECT_0 && put < want) return errPipeTimeout;
      }
    }
    if (put == 0) return osError("write", ERROR_WRITE_FAULT);
    data.remove_prefix(put);
  }
  return {};
}

void PipeWriter::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (impl_) impl_->deadline = deadline;
}

void PipeWriter::close() { impl_.reset(); }

Result<PipePair::Ends> PipePair::open(PipeOptions options) {
  auto [ends, err] = openPipe(options);
  if (err) return {{}, Error::wrap("pipe: ", err)};
  auto rimpl = std::make_unique<PipeReader::Impl>();
  auto wimpl = std::make_unique<PipeWriter::Impl>();
  rimpl->overlapped = options.asyncRead;
  wimpl->overlapped = options.asyncWrite;
  rimpl->h = ends.read.release();
  wimpl->h = ends.write.release();
  if (rimpl->overlapped) {
    rimpl->io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    rimpl->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (rimpl->io == nullptr || rimpl->wake == nullptr)
      return {{}, osError("pipe", GetLastError())};
  }
  if (wimpl->overlapped) {
    wimpl->io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wimpl->io == nullptr) return {{}, osError("pipe", GetLastError())};
  }
  return {Ends{PipeReader(std::move(rimpl)), PipeWriter(std::move(wimpl))}, {}};
}

Result<PipePair::Ends> PipePair::make() { return open({.asyncRead = true, .asyncWrite = true}); }

Result<PipePair::Ends> PipePair::makeForChild(bool childReads) {
  return open({.asyncRead = !childReads, .asyncWrite = childReads});
}

intptr_t PipePair::nativeHandle(const PipeReader& r) {
  return r.isOpen() && !r.impl_->pump ? reinterpret_cast<intptr_t>(r.impl_->h) : -1;
}

intptr_t PipePair::nativeHandle(const PipeWriter& w) {
  return w.isOpen() ? reinterpret_cast<intptr_t>(w.impl_->h) : -1;
}

}  // namespace omrel::devkit
