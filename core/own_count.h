// An object shared by every core, counted on a count of one thread's own.
// Requests on all cores take and drop counts on the same few objects (a
// queue, a file's snapshot); one count they all write bounces its cache
// line between the cores with each request. A thread that keeps an
// own_count of the object hands out pointers that count on the own_count's
// count instead; the object lives while the own_count or any pointer it
// handed out does.
#pragma once
#include <memory>

namespace cl {

template <class T> class own_count {
  public:
    // The object held, or null.
    T* get() const { return holder_ ? holder_->get() : nullptr; }
    // object, counted on this own_count: held anew when it holds another
    // one. While it is held no other object can have its address, so the
    // address tells whether it is the same one.
    std::shared_ptr<T> count(const std::shared_ptr<T>& object) {
        if (!object) return object;
        if (get() != object.get()) holder_ = std::make_shared<std::shared_ptr<T>>(object);
        return shared();
    }
    // The object held, counted on this own_count (null when none is held).
    std::shared_ptr<T> shared() const {
        return holder_ ? std::shared_ptr<T>(holder_, holder_->get()) : nullptr;
    }
    void reset() { holder_.reset(); }

  private:
    std::shared_ptr<std::shared_ptr<T>> holder_;
};

} // namespace cl
