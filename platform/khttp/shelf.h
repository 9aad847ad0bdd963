// Buffers that a connection needs only while bytes pass through it (the read
// from the socket, the input not yet parsed, the answer not yet sent) come
// from a small shelf of the calling thread's, the buffer given back last
// first. With hundreds of kept connections a buffer of each connection's own
// is cold by the time its next request comes, and every line of it a wait
// (for the server and for the kernel's copy); the top of the shelf was
// touched by the request just before. A connection that waits gives its
// buffers back while the shelf has room for them.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace khttp {

// What a read takes from the socket at most.
inline constexpr std::size_t read_block_size = 16384;
// Buffers a thread keeps of each kind: a loop's turn passes a few at a time.
inline constexpr std::size_t shelf_places = 16;
// A text buffer grown larger than this goes back to the heap, not the shelf.
inline constexpr std::size_t shelved_text_limit = 64 * 1024;

// The thread's shelf of the kind Tag names. Input and answers keep shelves
// of their own: a page's input is shelved on its worker and its answer on
// the loop, and a small input buffer taken for an answer would only grow.
template <class T, class Tag = T> std::vector<T>& thread_shelf() {
    thread_local std::vector<T> shelf;
    return shelf;
}
struct input_texts;
struct output_texts;

// A read block: the shelf's top, or a new one.
inline std::unique_ptr<char[]> take_read_block() {
    auto& shelf = thread_shelf<std::unique_ptr<char[]>>();
    if (shelf.empty()) return std::make_unique_for_overwrite<char[]>(read_block_size);
    std::unique_ptr<char[]> b = std::move(shelf.back());
    shelf.pop_back();
    return b;
}

// Shelves the block if the shelf has room; else `b` keeps it. A page's next
// read may start on its worker while its reads end on the loop: once the
// loop's shelf is full, its connections keep their blocks rather than the
// worker making one for each read and the loop freeing it.
inline void give_read_block(std::unique_ptr<char[]>& b) {
    auto& shelf = thread_shelf<std::unique_ptr<char[]>>();
    if (b && shelf.size() < shelf_places) shelf.push_back(std::move(b));
}

// Gives an empty text's room to the shelf. A text that is not empty, or has
// no room of its own, stays; so does one the full shelf has no place for.
template <class Tag> void shelve(std::string& s) {
    if (!s.empty() || s.capacity() <= std::string().capacity()) return;
    if (s.capacity() > shelved_text_limit) {
        std::string().swap(s);
        return;
    }
    auto& shelf = thread_shelf<std::string, Tag>();
    if (shelf.size() >= shelf_places) return;
    shelf.push_back(std::move(s));
    s.clear();
}

// Gives an empty text with no room of its own the shelf's top.
template <class Tag> void unshelve(std::string& s) {
    if (!s.empty() || s.capacity() > std::string().capacity()) return;
    auto& shelf = thread_shelf<std::string, Tag>();
    if (shelf.empty()) return;
    s = std::move(shelf.back());
    shelf.pop_back();
}

} // namespace khttp
