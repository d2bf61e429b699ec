// A doubly linked list of untyped element pointers with one built-in cursor. The list owns
// its elements, never the data they point at. A null data pointer cannot be told from "no
// element" by the operations that return data.
#ifndef PLATFORM_LIST_H
#define PLATFORM_LIST_H

#include <cstdint>

struct ListElement {
    ListElement* next;
    ListElement* prev;
    void* data;
};

class List {
public:
    List() = default;
    ~List();
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    uint32_t NumberOfElements() const { return count_; }

    void* InsertHeadElement(void* data);
    void* InsertTailElement(void* data);
    void* RemoveHeadElement();
    void* RemoveTailElement();

    void* FirstElement() const;
    void* LastElement() const;
    void* NthElement(unsigned n) const;

    // Puts the cursor on the first element, from the head, holding data; null (and no cursor)
    // when none does.
    void* SetListPtr(void* data);
    void* NextElement();
    void* PreviousElement();
    void* CurrentElement() const;
    // Unlinks the element under the cursor; the cursor is then on no element.
    void* RemoveThisElement();

private:
    void* unlink(ListElement* e);

    uint32_t count_ = 0;
    ListElement* cursor_ = nullptr;
    ListElement* head_ = nullptr;
    ListElement* tail_ = nullptr;
};

#endif
