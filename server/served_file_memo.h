// What the request path learns about the file a configuration names, kept
// with the configuration. The configuration cache hands out the same
// configuration only while nothing on its path has changed (the file itself,
// its folders, their access files), so these facts are fresh exactly as long
// as the configuration is, and cost nothing to check per request. A small
// file is kept whole (its snapshot); a larger one is kept open with its
// information, Last-Modified text and entity tag, so that serving it again
// asks the file system for nothing. When no more descriptors may be kept,
// only those facts are, and serving the file costs its open.
#pragma once
#include "core/simple_file.h"
#include "platform/automation/unknown.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// A file's body compressed whole with one set of parameters, from the
// snapshot (kept bytes or kept descriptor) it names: a later answer of the
// same file with the same parameters sends these bytes instead of
// compressing the file again. The bodies of all configurations together hold
// at most coded_body::room_limit bytes; a body that does not fit is not kept.
struct coded_body {
    struct parameters {
        bool gzip = false;
        int level = -1, mem_level = 9, window_bits = 15;
        bool operator==(const parameters&) const = default;
    };
    // Files up to this long are compressed for keeping.
    static constexpr uint64_t input_limit = 1024 * 1024;
    static constexpr std::size_t room_limit = 32 * 1024 * 1024;

    // Takes room for bytes.size() in the bound; null when it is full.
    static std::shared_ptr<const coded_body> make(parameters p, const void* source,
                                                  std::string bytes);
    ~coded_body();
    // What all kept bodies hold now.
    static std::size_t held();

    parameters params;
    const void* source = nullptr;
    std::string bytes;
};

// The handler a configuration gives a file: its kind (0 for a plain file)
// and, for a script, its engine's class.
struct file_handler {
    uint32_t kind = 0;
    automation::guid class_id{};
};

class served_file_memo {
  public:
    served_file_memo() = default;
    // A copy is a configuration of its own, which may name another file.
    served_file_memo(const served_file_memo&) {}
    served_file_memo& operator=(const served_file_memo&) { return *this; }

    std::shared_ptr<const cl::file_snapshot> snapshot() const { return snapshot_.get(); }
    // The snapshot's address without a count (null: none yet).
    const cl::file_snapshot* snapshot_address() const { return snapshot_.address(); }
    void set_snapshot(std::shared_ptr<const cl::file_snapshot> s) { snapshot_.set(std::move(s)); }

    std::shared_ptr<const cl::file_snapshot> facts() const { return facts_.get(); }

    // The body kept for these parameters, made from the snapshot at
    // `source`; null when there is none. Valid while the configuration is.
    const coded_body* coded(const coded_body::parameters& p, const void* source) const {
        const coded_body* c = coded_.address();
        return c && c->source == source && c->params == p ? c : nullptr;
    }
    // Keeps the first body made; later ones (other parameters) are dropped.
    void set_coded(std::shared_ptr<const coded_body> c) { coded_.set(std::move(c)); }
    // One answer at a time makes a body to keep: true for the one that may,
    // until it gives the turn back (when it kept nothing).
    bool claim_coding() { return !coding_claimed_.exchange(true, std::memory_order_acq_rel); }
    void release_coding() { coding_claimed_.store(false, std::memory_order_release); }

    // Takes what `other` (a configuration of the same file) has learnt so
    // far, so that a copy neither reads the file again nor keeps its bytes
    // twice.
    void share(const served_file_memo& other) {
        set_snapshot(other.snapshot());
        set_facts(other.facts());
    }
    void set_facts(std::shared_ptr<const cl::file_snapshot> f) { facts_.set(std::move(f)); }

    // Called once the file is open: takes the facts kept from an earlier
    // open of the same file, else keeps the file whole when it is at most
    // `snapshot_limit` bytes (the file is then served from memory), else
    // keeps it open, else keeps its facts for the next open.
    void after_open(cl::simple_file& f, uint64_t snapshot_limit) {
        if (auto known = facts(); known && f.adopt_facts(*known)) return;
        if (auto s = f.take_snapshot(snapshot_limit)) {
            set_snapshot(std::move(s));
            return;
        }
        if (auto kept = f.keep_open()) {
            set_snapshot(std::move(kept));
            return;
        }
        if (auto fresh = f.take_facts()) set_facts(std::move(fresh));
    }

    // The file's type as `make` tells it, asked once: the configuration
    // fixes every input of the answer.
    template <class F> std::string type(F make) { return remembered(type_, make); }
    // Its handler as `make` tells it, asked once for the same reason.
    template <class F> file_handler handler(F make) { return remembered(handler_, make); }

    // Whether the file lies inside the document root of the given generation:
    // -1 when not known for that generation, else 0 or 1.
    int inside_root(uint64_t root_generation) const {
        const uint64_t v = inside_root_.load(std::memory_order_acquire);
        if (!(v & known_bit) || (v >> 2) != root_generation) return -1;
        return static_cast<int>(v & inside_bit);
    }
    void set_inside_root(uint64_t root_generation, bool inside) {
        inside_root_.store((root_generation << 2) | known_bit | (inside ? inside_bit : 0),
                           std::memory_order_release);
    }

  private:
    // Requests on every core read these at once; they are written once (the
    // file cannot change while the configuration holds: a change makes a new
    // one), so a read takes no lock. The first of two racing writers wins.
    template <class T> class write_once {
      public:
        std::shared_ptr<const T> get() const {
            return published_.load(std::memory_order_acquire) ? value_ : nullptr;
        }
        const T* address() const {
            return published_.load(std::memory_order_acquire) ? value_.get() : nullptr;
        }
        void set(std::shared_ptr<const T> v) {
            if (!v || claimed_.exchange(true)) return;
            value_ = std::move(v);
            published_.store(true, std::memory_order_release);
        }

      private:
        std::atomic<bool> claimed_{false};
        std::atomic<bool> published_{false};
        std::shared_ptr<const T> value_;
    };

    template <class T, class F> static T remembered(write_once<T>& slot, F& make) {
        if (const T* known = slot.address()) return *known;
        T made = make();
        slot.set(std::make_shared<const T>(made));
        return made;
    }

    static constexpr uint64_t known_bit = 2, inside_bit = 1;
    write_once<cl::file_snapshot> snapshot_;
    write_once<cl::file_snapshot> facts_;
    write_once<coded_body> coded_;
    std::atomic<bool> coding_claimed_{false};
    write_once<std::string> type_;
    write_once<file_handler> handler_;
    // The root's generation shifted left by two, known_bit and inside_bit.
    std::atomic<uint64_t> inside_root_{0};
};
