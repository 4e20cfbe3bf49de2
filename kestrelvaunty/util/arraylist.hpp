#pragma once
// Handler table: exact resource names mapped to request handlers, in a
// doubly linked chain in order of registration.

#include <cstdint>
#include <functional>

#include "kestrelvaunty/json/json_parser.hpp"

namespace kestrelvaunty {

// A request handler: the client's id and the request's parameters (null for
// GET). -1 is reserved: the dispatcher reads it as "no handler".
using HandlerFn = std::function<int(int client_id, JsonParser* params)>;

struct ArrayListNode {
    char* name;  // the table's own copy
    HandlerFn callback;
    ArrayListNode* prev;
    ArrayListNode* next;
};

struct ArrayList {
    ArrayListNode* first;
    ArrayListNode* last;
    int32_t count;
};

// Makes the table empty without releasing anything.
void arraylist_ini(ArrayList* table);
// Appends an entry; an entry of the same name is removed first, so
// re-registering replaces the handler and moves it to the end.
ArrayListNode* arraylist_add(ArrayList* table, const char* name, HandlerFn callback);
// The entry whose name equals `name` byte for byte, or null.
ArrayListNode* arraylist_search(const ArrayList* table, const char* name);
// The handler's result, or -1 when no entry has that name or when the
// handler threw (the exception does not pass).
int arraylist_call(const ArrayList* table, const char* name, int client_id, JsonParser* params);
// Unlinks and releases an entry of the table (nothing on an empty table).
void arraylist_delete(ArrayList* table, ArrayListNode* entry);
// 1 when an entry of that name was removed, 0 otherwise.
int arraylist_remove(ArrayList* table, const char* name);
// Releases every entry; the table is empty and usable again.
void arraylist_clean(ArrayList* table);

}  // namespace kestrelvaunty
