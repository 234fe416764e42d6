// The pool of buffers that dense-time evaluation takes its lists from and
// gives them back to (`detail::take_buffer` and the rest, see pwl.h): one per
// thread and element type, largest buffer first, bounded in total size
// (kScratchRetainedBytes).
#include "semantics/pwl.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "large_buffer.h"

namespace korvel::semantics {

namespace detail {

namespace {

template <class T>
struct Pool {
    std::vector<std::vector<T>> free;
    std::size_t retained = 0;

    // The largest buffer: the lists of an evaluation are about equally long,
    // so any of them serves any use without growing.
    std::vector<T> take() {
        std::vector<T> b = take_as_left();
        b.clear();
        return b;
    }
    // The largest buffer with the length and values it was given back with.
    std::vector<T> take_as_left() {
        if (free.empty()) return {};
        std::size_t best = 0;
        for (std::size_t i = 1; i < free.size(); ++i) {
            if (free[i].capacity() > free[best].capacity()) best = i;
        }
        std::swap(free[best], free.back());
        std::vector<T> b = std::move(free.back());
        free.pop_back();
        retained -= b.capacity();
        return b;
    }
    void give(std::vector<T>&& b) {
        if (b.capacity() == 0 || (retained + b.capacity()) * sizeof(T) > kScratchRetainedBytes) return;
        retained += b.capacity();
        free.push_back(std::move(b));
    }
};

thread_local Pool<double> tls_doubles;
thread_local Pool<std::size_t> tls_indices;

}  // namespace

std::vector<double> take_buffer() { return tls_doubles.take(); }
std::vector<double> take_buffer_of_size(std::size_t n) {
    std::vector<double> b = tls_doubles.take_as_left();
    if (b.size() > n) {
        b.resize(n);
    } else {
        resize_large(b, n);
    }
    return b;
}
void give_buffer(std::vector<double>&& buffer) { tls_doubles.give(std::move(buffer)); }
std::vector<std::size_t> take_index_buffer() { return tls_indices.take(); }
void give_index_buffer(std::vector<std::size_t>&& buffer) { tls_indices.give(std::move(buffer)); }
void recycle(PwlSignal&& s) {
    give_buffer(std::move(s.times));
    give_buffer(std::move(s.values));
}

}  // namespace detail

}  // namespace korvel::semantics
