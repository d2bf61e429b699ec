#include "List.h"

#include <new>

List::~List() {
    ListElement* e = head_;
    while (e) {
        ListElement* next = e->next;
        delete e;
        e = next;
    }
    cursor_ = head_ = tail_ = nullptr;
    count_ = 0;
}

void* List::InsertHeadElement(void* data) {
    auto* e = new (std::nothrow) ListElement{head_, nullptr, data};
    if (!e) return nullptr;
    if (head_)
        head_->prev = e;
    else
        tail_ = e;
    head_ = e;
    ++count_;
    return data;
}

void* List::InsertTailElement(void* data) {
    auto* e = new (std::nothrow) ListElement{nullptr, tail_, data};
    if (!e) return nullptr;
    if (tail_)
        tail_->next = e;
    else
        head_ = e;
    tail_ = e;
    ++count_;
    return data;
}

void* List::unlink(ListElement* e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        head_ = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        tail_ = e->prev;
    // A cursor left on a freed element would be read by the next walk step.
    if (cursor_ == e) cursor_ = nullptr;
    void* data = e->data;
    delete e;
    --count_;
    return data;
}

void* List::RemoveHeadElement() { return head_ ? unlink(head_) : nullptr; }
void* List::RemoveTailElement() { return tail_ ? unlink(tail_) : nullptr; }

void* List::FirstElement() const { return head_ ? head_->data : nullptr; }
void* List::LastElement() const { return tail_ ? tail_->data : nullptr; }

void* List::NthElement(unsigned n) const {
    if (n >= count_) return nullptr;
    ListElement* e = head_;
    while (n-- > 0) e = e->next;
    return e->data;
}

void* List::SetListPtr(void* data) {
    for (cursor_ = head_; cursor_; cursor_ = cursor_->next)
        if (cursor_->data == data) return data;
    return nullptr;
}

void* List::NextElement() {
    if (!cursor_) return nullptr;
    cursor_ = cursor_->next;
    return cursor_ ? cursor_->data : nullptr;
}

void* List::PreviousElement() {
    if (!cursor_) return nullptr;
    cursor_ = cursor_->prev;
    return cursor_ ? cursor_->data : nullptr;
}

void* List::CurrentElement() const { return cursor_ ? cursor_->data : nullptr; }

void* List::RemoveThisElement() { return cursor_ ? unlink(cursor_) : nullptr; }
