// Scratch stacks that a reader or a converter borrows from its thread for
// one document, so that reading many small documents does not grow fresh
// vectors each time. A borrower that finds its thread's scratch lent out
// already (a nested read) is given scratch of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tmsh::json {

// Empties a vector for the next borrower, giving its memory back once it
// grew past `keep` elements: one large document does not pin its memory to
// the thread.
template <class T>
void EmptyForReuse(std::vector<T> &v, size_t keep) {
    v.clear();
    if (v.capacity() > keep) std::vector<T>().swap(v);
}

// Scratch has Empty(), which readies it for the next borrower.
template <class Scratch>
class BorrowedScratch {
public:
    BorrowedScratch() {
        Kept &kept = ThisThread();
        if (kept.lent) {
            own_ = std::make_unique<Scratch>();
            scratch_ = own_.get();
        } else {
            kept.lent = true;
            scratch_ = &kept.scratch;
        }
    }
    ~BorrowedScratch() {
        if (own_) return;
        scratch_->Empty();
        ThisThread().lent = false;
    }
    BorrowedScratch(const BorrowedScratch &) = delete;
    BorrowedScratch &operator=(const BorrowedScratch &) = delete;

    Scratch &operator*() const { return *scratch_; }
    Scratch *operator->() const { return scratch_; }

private:
    struct Kept {
        Scratch scratch;
        bool lent = false;
    };
    static Kept &ThisThread() {
        thread_local Kept kept;
        return kept;
    }

    std::unique_ptr<Scratch> own_;
    Scratch *scratch_;
};

}  // namespace tmsh::json
