/*
 * Keeps the bytes in one vector, read from head_, and their ready times in a separate list of
 * segments. Segment ends and taken_ are absolute counts since the queue was made, so taking or
 * compacting bytes needs no renumbering. append() adds to both, take() removes from both, and the
 * time queries only walk the segments.
 */
#include "sim/rx_queue.h"

#include <algorithm>
#include <cstring>

namespace vornasim {
namespace {

// Taken bytes are dropped from the front once they are this many and at least half.
constexpr std::size_t kCompactionThreshold = 1 << 20;

}  // namespace

std::uint8_t* RxQueue::append(std::size_t n, Picos producedAt) {
    const std::size_t old = bytes_.size();
    bytes_.resize(old + n);
    const std::uint64_t end = taken_ + produced();
    const Picos ready = producedAt + latency_;
    if (!segments_.empty() && segments_.back().ready == ready) {
        segments_.back().end = end;
    } else {
        segments_.push_back({end, ready});
    }
    return bytes_.data() + old;
}

void RxQueue::sendImmediate(Picos now) {
    const Picos limit = now + kUsbTransaction;
    for (auto& segment : segments_) segment.ready = std::min(segment.ready, limit);
}

std::size_t RxQueue::readableAt(Picos now) const {
    std::uint64_t end = taken_;
    for (const auto& segment : segments_) {
        // Stops at the first segment not yet ready, even if a later one is, since bytes leave in
        // order. A shorter latency set between two appends can cause that.
        if (segment.ready > now) break;
        end = segment.end;
    }
    return static_cast<std::size_t>(end - taken_);
}

Picos RxQueue::readyTimeOf(std::size_t n) const {
    const std::uint64_t wanted = taken_ + n;
    Picos ready = 0;
    for (const auto& segment : segments_) {
        ready = std::max(ready, segment.ready);
        if (segment.end >= wanted) break;
    }
    return ready;
}

// Takes bytes whether or not they are readable yet, so the caller must move the clock first.
std::size_t RxQueue::take(std::uint8_t* out, std::size_t n) {
    n = std::min(n, produced());
    if (n > 0) std::memcpy(out, bytes_.data() + head_, n);
    head_ += n;
    taken_ += n;
    if (head_ == bytes_.size()) {
        bytes_.clear();
        head_ = 0;
    } else if (head_ >= kCompactionThreshold && head_ * 2 >= bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    dropTakenSegments();
    return n;
}

void RxQueue::clear() {
    // Must come before the vector is emptied, as produced() reads its size.
    taken_ += produced();
    bytes_.clear();
    head_ = 0;
    segments_.clear();
}

void RxQueue::front(std::size_t n, std::vector<std::uint8_t>& out) const {
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.assign(first, first + static_cast<std::ptrdiff_t>(std::min(n, produced())));
}

void RxQueue::refill(const std::vector<std::uint8_t>& bytes, Picos now) {
    clear();
    if (bytes.empty()) return;
    std::copy(bytes.begin(), bytes.end(), append(bytes.size(), now));
    // append() stamped the bytes with the latency added, but these are due at once. clear() left
    // no other segment, so back() covers just them.
    segments_.back().ready = now;
}

void RxQueue::dropTakenSegments() {
    while (!segments_.empty() && segments_.front().end <= taken_) segments_.pop_front();
}

}  // namespace vornasim
