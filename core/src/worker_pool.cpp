#include "worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace korvel {

namespace {

// A worker's stack. The loops on the pool recurse only to bounded depths;
// a modest stack lets more workers start where the address space is capped.
constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;

// A piece takes this share of the indices not yet handed out (over the
// threads), so that pieces start large and shrink towards the end, where a
// thread that was held up delays the call by one small piece at most.
constexpr std::uint64_t kPiecesPerThread = 16;

std::atomic<unsigned> g_width{0};  // 0: one thread per usable CPU

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// One call's tasks and the first exception among them.
class Call {
public:
    explicit Call(FunctionRef<void(unsigned)> task) : task_(task) {}

    void run(unsigned slot) noexcept {
        try {
            task_(slot);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!error_) error_ = std::current_exception();
        }
    }

    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    FunctionRef<void(unsigned)> task_;
    std::mutex lock_;
    std::exception_ptr error_;
};

// The attributes of a worker thread: detached, with the stack size above,
// or the system's defaults where they cannot be set.
class WorkerAttributes {
public:
    WorkerAttributes() {
        ready_ = pthread_attr_init(&attr_) == 0;
        if (ready_) {
            pthread_attr_setstacksize(&attr_, kWorkerStackBytes);
            pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
        }
    }
    ~WorkerAttributes() {
        if (ready_) pthread_attr_destroy(&attr_);
    }
    WorkerAttributes(const WorkerAttributes&) = delete;
    WorkerAttributes& operator=(const WorkerAttributes&) = delete;

    bool ready() const { return ready_; }
    const pthread_attr_t* get() const { return &attr_; }

private:
    pthread_attr_t attr_;
    bool ready_ = false;
};

// The workers, kept between calls and woken for each: starting threads
// costs more than a small call's work. A worker joins the call that is
// open when it wakes, if the call still wants a thread; the caller closes
// the call when its own share is done and waits only for the workers that
// joined, so a worker slow to wake never holds a call up. One call at a
// time: a call made while another runs (from another thread, or from
// inside a task) runs on its calling thread alone.
class Workers {
public:
    unsigned run(unsigned width, FunctionRef<void(unsigned)> task) {
        Call call(task);
        std::unique_lock<std::mutex> hold(lock_);
        if (busy_ || width <= 1) {
            hold.unlock();
            call.run(0);
            call.rethrow();
            return 1;
        }
        busy_ = true;
        start_up_to(width - 1);
        call_ = &call;
        wanted_ = std::min(width - 1, threads_);
        joined_ = 0;
        open_ = true;
        ++generation_;
        hold.unlock();
        wake_.notify_all();

        call.run(0);

        hold.lock();
        open_ = false;
        ended_.wait(hold, [&] { return active_ == 0; });
        call_ = nullptr;
        busy_ = false;
        const unsigned took_part = joined_ + 1;
        hold.unlock();
        call.rethrow();
        return took_part;
    }

    // The process's workers; never freed, since they outlive every call.
    // After fork only the forking thread exists: the child starts afresh.
    static Workers*& current() {
        static Workers* workers = [] {
            pthread_atfork(nullptr, nullptr, [] { current() = new Workers; });
            return new Workers;
        }();
        return workers;
    }

private:
    // Starts workers until `wanted` exist. A thread refused (EAGAIN under a
    // pids or process limit, or no room for its stack) ends the starting:
    // the call goes on with the threads there are, and the next call tries
    // again. Under the lock.
    void start_up_to(unsigned wanted) {
        if (threads_ >= wanted) return;
        const WorkerAttributes attributes;
        if (!attributes.ready()) return;
        while (threads_ < wanted) {
            pthread_t thread;
            if (pthread_create(&thread, attributes.get(), &Workers::main, this) != 0) return;
            ++threads_;
        }
    }

    static void* main(void* self) {
        prepare_thread_state();
        static_cast<Workers*>(self)->serve();
        return nullptr;
    }

    [[noreturn]] void serve() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return generation_ != seen; });
            seen = generation_;
            if (!open_ || joined_ == wanted_) continue;
            const unsigned slot = ++joined_;
            ++active_;
            Call* call = call_;
            hold.unlock();
            call->run(slot);
            hold.lock();
            if (--active_ == 0) ended_.notify_one();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;   // a call has opened
    std::condition_variable ended_;  // the last worker of a call has returned
    unsigned threads_ = 0;           // workers started
    bool busy_ = false;              // a call runs
    bool open_ = false;              // the call takes workers
    Call* call_ = nullptr;
    unsigned wanted_ = 0;  // workers the call takes
    unsigned joined_ = 0;  // workers that joined it
    unsigned active_ = 0;  // of those, still running
    std::uint64_t generation_ = 0;
};

thread_local volatile bool t_thread_state_ready = false;

}  // namespace

unsigned pool_width() {
    const unsigned width = g_width.load(std::memory_order_relaxed);
    return width != 0 ? width : usable_cpus();
}

unsigned run_on_workers(unsigned width, FunctionRef<void(unsigned slot)> task) {
    return Workers::current()->run(width, task);
}

void for_each_piece(std::uint64_t n, std::uint64_t grain, unsigned slots,
                    FunctionRef<void(unsigned slot, std::uint64_t begin, std::uint64_t end)> piece) {
    if (n == 0) return;
    grain = std::max<std::uint64_t>(grain, 1);
    const std::uint64_t pieces = (n - 1) / grain + 1;
    const auto width = static_cast<unsigned>(std::min<std::uint64_t>({pool_width(), std::max(slots, 1u), pieces}));
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    run_on_workers(width, [&](unsigned slot) {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                std::uint64_t begin = next.load(std::memory_order_relaxed);
                std::uint64_t end;
                do {
                    if (begin >= n) return;
                    const std::uint64_t left = n - begin;
                    end = begin + std::min(left, std::max(grain, left / (kPiecesPerThread * width)));
                } while (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
                piece(slot, begin, end);
            }
        } catch (...) {
            stop.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

void prepare_thread_state() noexcept {
    if (t_thread_state_ready) return;
    // Reading the count reaches the exception machinery's per-thread state;
    // the value is stored so that the (pure) call is not dropped.
    t_thread_state_ready = std::uncaught_exceptions() >= 0;
}

ScopedPoolWidth::ScopedPoolWidth(unsigned width)
    : previous_(g_width.exchange(std::max(width, 1u), std::memory_order_relaxed)) {}

ScopedPoolWidth::~ScopedPoolWidth() { g_width.store(previous_, std::memory_order_relaxed); }

}  // namespace korvel
