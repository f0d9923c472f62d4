#pragma once

#include <cstddef>
#include <deque>

// Items that each open a modal dialog on the main thread, shown one at a time. The modal loop
// of an open dialog handles the events that come meanwhile, so an item taken then would open
// inside it, and a peer sending item after item would stack dialogs until the main thread ran
// out of stack: such an item waits for its turn instead, up to a bound.
template <typename Item>
class OneAtATime {
public:
    enum class Taken { Shown, Waiting, Refused };

    explicit OneAtATime(size_t maxWaiting) : maxWaiting_(maxWaiting) {}

    // Shows the item and then, in order, every item that came while one was shown. While one
    // is shown, the item waits, or is refused past the bound (the caller says what becomes of
    // a refused item).
    template <typename Show>
    Taken take(const Item& item, Show show)
    {
        if (shown_) {
            if (waiting_.size() >= maxWaiting_) return Taken::Refused;
            waiting_.push_back(item);
            return Taken::Waiting;
        }
        Item next = item;
        for (;;) {
            shown_ = &next;
            show(next);
            if (waiting_.empty()) break;
            next = waiting_.front();
            waiting_.pop_front();
        }
        shown_ = nullptr;
        return Taken::Shown;
    }

    // Whether an item is shown now (its dialog runs on the stack).
    bool busy() const { return shown_ != nullptr; }

    // Forgets the items waiting their turn; the one shown stays until it closes.
    void dropWaiting() { waiting_.clear(); }

    // Whether the item shown or one waiting matches.
    template <typename Match>
    bool holds(Match match) const
    {
        if (shown_ && match(*shown_)) return true;
        for (const Item& waiting : waiting_)
            if (match(waiting)) return true;
        return false;
    }

private:
    size_t maxWaiting_;
    const Item* shown_ = nullptr;
    std::deque<Item> waiting_;
};
