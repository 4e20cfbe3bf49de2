#include "kestrelvaunty/util/arraylist.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kestrelvaunty {

namespace {

// First entry whose name equals `name` over its whole length; strcmp gives 0
// only when neither text is a prefix of the other.
ArrayListNode* lookup(const ArrayList* table, const char* name)
{
    if (table == nullptr || name == nullptr) {
        return nullptr;
    }
    for (ArrayListNode* node = table->first; node != nullptr; node = node->next) {
        if (std::strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

// Takes the entry out of the chain and releases it.
void unlink_entry(ArrayList* table, ArrayListNode* entry)
{
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else {
        table->first = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    } else {
        table->last = entry->prev;
    }
    std::free(entry->name);
    // The node holds a std::function, so it is a C++ object: new/delete.
    delete entry;
    --table->count;
}

}  // namespace

void arraylist_ini(ArrayList* table)
{
    if (table == nullptr) {
        return;
    }
    table->first = nullptr;
    table->last = nullptr;
    table->count = 0;
}

ArrayListNode* arraylist_add(ArrayList* table, const char* name, HandlerFn callback)
{
    if (table == nullptr || name == nullptr) {
        return nullptr;
    }
    // Everything is allocated before the table changes: when memory runs
    // out, the result is null and the table, an entry of the same name
    // included, stays as it was. Nothing may throw through this interface.
    char* copy = ::strdup(name);
    if (copy == nullptr) {
        return nullptr;
    }
    ArrayListNode* entry = nullptr;
    try {
        entry = new ArrayListNode{copy, std::move(callback), nullptr, nullptr};
    } catch (const std::bad_alloc&) {
        std::free(copy);
        return nullptr;
    }
    if (ArrayListNode* old = lookup(table, name)) {
        unlink_entry(table, old);
    }
    entry->prev = table->last;
    if (table->last != nullptr) {
        table->last->next = entry;
    } else {
        table->first = entry;
    }
    table->last = entry;
    ++table->count;
    return entry;
}

ArrayListNode* arraylist_search(const ArrayList* table, const char* name)
{
    return lookup(table, name);
}

int arraylist_call(const ArrayList* table, const char* name, int client_id, JsonParser* params)
{
    const ArrayListNode* entry = lookup(table, name);
    // An empty std::function would throw when called; it is no handler.
    if (entry == nullptr || !entry->callback) {
        return -1;
    }
    // The interface is C-style: an exception that the handler lets out goes
    // no further than here, and the call counts as failed, like a handler
    // that returns -1.
    try {
        return entry->callback(client_id, params);
    } catch (...) {
        return -1;
    }
}

void arraylist_delete(ArrayList* table, ArrayListNode* entry)
{
    if (table == nullptr || entry == nullptr || table->first == nullptr) {
        return;
    }
    unlink_entry(table, entry);
}

int arraylist_remove(ArrayList* table, const char* name)
{
    ArrayListNode* entry = lookup(table, name);
    if (entry == nullptr) {
        return 0;
    }
    unlink_entry(table, entry);
    return 1;
}

void arraylist_clean(ArrayList* table)
{
    if (table == nullptr || table->first == nullptr) {
        return;
    }
    while (table->first != nullptr) {
        unlink_entry(table, table->first);
    }
    arraylist_ini(table);
}

}  // namespace kestrelvaunty
