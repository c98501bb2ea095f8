// The host threads that run a grid's blocks: a pool of helper threads plus
// the launching thread, each with its own block runner (block.h); the seed of
// every launch; and what a forked child needs to run grids of its own.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "block.h"
#include "cpu_cuda_testing.h"
#include "scheduler.h"

namespace cpucuda {
namespace {

// ---------------------------------------------------------------------------
// Seeds and settings
// ---------------------------------------------------------------------------
unsigned long long initial_seed() {
    if (const char* env = std::getenv("CPU_CUDA_SEED")) {
        char* end = nullptr;
        const unsigned long long seed = std::strtoull(env, &end, 0);
        if (end != env && *end == '\0') return seed;
        std::fprintf(stderr, "cpu_cuda: ignoring CPU_CUDA_SEED=%s (not a number)\n", env);
    }
    std::random_device device;
    return (static_cast<unsigned long long>(device()) << 32) ^ device();
}

std::atomic<unsigned long long> seed{initial_seed()};
std::atomic<unsigned long long> launch_number{0};
std::atomic<int> wanted_workers{0};

int worker_count() {
    const int wanted = wanted_workers.load();
    if (wanted > 0) return wanted;
    static const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return cores;
}

// ---------------------------------------------------------------------------
// One block runner per host thread
// ---------------------------------------------------------------------------
// Every live runner, so that the runners of a parent's pool threads stay
// reachable in a forked child (where those threads do not exist).
std::mutex runners_mutex;
std::vector<BlockRunner*>* runners = new std::vector<BlockRunner*>;

// The host thread's runner is destroyed with the thread (a pthread key, not a
// thread_local object: glibc's records of those leak in a forked child).
void destroy_runner(void* p) {
    BlockRunner* r = static_cast<BlockRunner*>(p);
    {
        std::lock_guard<std::mutex> lock(runners_mutex);
        runners->erase(std::find(runners->begin(), runners->end(), r));
    }
    delete_block_runner(r);
}

pthread_key_t runner_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, destroy_runner);
        return k;
    }();
    return key;
}

CPUCUDA_TLS BlockRunner* this_runner = nullptr;

BlockRunner& runner() {
    if (!this_runner) {
        BlockRunner* r = new_block_runner();
        {
            std::lock_guard<std::mutex> lock(runners_mutex);
            runners->push_back(r);
        }
        pthread_setspecific(runner_key(), r);
        this_runner = r;
    }
    return *this_runner;
}

// ---------------------------------------------------------------------------
// The pool.  The launching thread takes part; a forked child starts a pool of
// its own (the parent's threads do not exist there).
// ---------------------------------------------------------------------------
class Pool {
public:
    explicit Pool(int helpers) {
        for (int k = 0; k < helpers; ++k) threads_.emplace_back([this] { loop(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    int helpers() const { return static_cast<int>(threads_.size()); }

    void run(Job& job) {
        if (job.blocks > 1 && !threads_.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job_ = &job;
                busy_ = helpers();
                ++generation_;
            }
            wake_.notify_all();
            run_blocks(runner(), job);
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return busy_ == 0; });
            job_ = nullptr;
        } else {
            run_blocks(runner(), job);
        }
    }

private:
    void loop() {
        unsigned long long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            Job* job = job_;
            lock.unlock();
            run_blocks(runner(), *job);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job* job_ = nullptr;
    int busy_ = 0;
    unsigned long long generation_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

std::mutex launch_mutex;  // one grid at a time
Pool* pool = nullptr;
std::vector<Pool*>* inherited_pools = new std::vector<Pool*>;  // a parent's, kept but never used

bool forked = false;  // set in a child: the pool's threads stayed in the parent

void prepare_fork() { launch_mutex.lock(); }
void after_fork_parent() { launch_mutex.unlock(); }
void after_fork_child() {
    forked = true;
    launch_mutex.unlock();
}

[[maybe_unused]] const int fork_handlers = pthread_atfork(prepare_fork, after_fork_parent, after_fork_child);

}  // namespace

void run_grid(const Grid& grid) {
    std::lock_guard<std::mutex> lock(launch_mutex);
    const int helpers = worker_count() - 1;
    if (pool == nullptr || forked) {
        if (pool != nullptr) inherited_pools->push_back(pool);  // its threads are not ours
        forked = false;
        pool = new Pool(helpers);
    } else if (pool->helpers() != helpers) {
        delete pool;
        pool = new Pool(helpers);
    }
    Job job;
    job.grid = &grid;
    job.seed = seed.load();
    job.launch_seed = mix(job.seed ^ mix(launch_number.fetch_add(1)));
    job.blocks = static_cast<unsigned long long>(grid.grid.x) * grid.grid.y * grid.grid.z;
    // Chunks small enough to balance the host threads, large enough to keep
    // them off the shared counter.
    const unsigned long long per_worker = job.blocks / (8ull * (helpers + 1));
    job.chunk = std::max(1ull, std::min(per_worker, 64ull));
    pool->run(job);
}

}  // namespace cpucuda

using namespace cpucuda;

extern "C" {

void cpucuda_set_seed(unsigned long long s) {
    seed.store(s);
    launch_number.store(0);
}

unsigned long long cpucuda_seed(void) {
    return seed.load();
}

void cpucuda_set_workers(int n) {
    wanted_workers.store(n > 0 ? n : 0);
}

}  // extern "C"
