// The client registry: ids, lookups, removal, clean-up, and clients in use.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/client/client.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;

namespace {

using kvtest::is_open;

// A listening endpoint that has "accepted" one end of a socket pair; the
// test keeps the other end to watch the connection.
struct Accepted {
    // Does not close client_fd itself. Once the endpoint is handed to the registry, removing the
    // client or cleaning the list closes that descriptor.
    kv::Server endpoint{};
    kvtest::Fd peer;
};

// A socket pair gives two connected ends without a port or a listener. The first plays the
// accepted connection, and the second goes to the peer, which sees end of stream when the first is
// shut down.
Accepted accepted()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Accepted a;
    a.endpoint = kv::server_tcp_connection(fds[0]);
    a.peer.reset(fds[1]);
    return a;
}

struct Added {
    int id;
    Accepted request;
    Accepted notification;
};

// Registers a client built from two such connections. The registry copies the endpoints, so
// returning the structure by value leaves no pointer into a dead local.
Added add()
{
    Added a{-1, accepted(), accepted()};
    a.id = kv::add_client(&a.request.endpoint, &a.notification.endpoint);
    return a;
}

// The registry is global to the process, so each test starts and ends with an empty one. Cleaning
// does not restart the ids, which is why the tests compare ids with each other and not with fixed
// numbers.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { kv::clean_clientlist(); }
    void TearDown() override { kv::clean_clientlist(); }
};

}  // namespace

TEST_F(RegistryTest, EmptyRegistry)
{
    EXPECT_EQ(kv::get_client(0), nullptr);
    EXPECT_EQ(kv::get_client(-1), nullptr);
    EXPECT_EQ(kv::get_number_client(), 0);
    // Removing from an empty registry and cleaning it twice must both be harmless.
    kv::remove_client(0);
    kv::clean_clientlist();
    EXPECT_EQ(kv::get_number_client(), 0);
    EXPECT_EQ(kv::clist.head, nullptr);
}

TEST_F(RegistryTest, IdsFollowEachOtherAndClientsOwnCopies)
{
    // The declarators are initialised from left to right, so a, b and c receive their ids in that
    // order.
    Added a = add(), b = add(), c = add();
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(c.id, b.id + 1);
    EXPECT_EQ(kv::get_number_client(), 3);
    kv::Client* client = kv::get_client(b.id);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->id, b.id);
    // Copies of the listening endpoints, carrying the connections.
    EXPECT_NE(client->request, &b.request.endpoint);
    EXPECT_EQ(client->request->client_fd, b.request.endpoint.client_fd);
    EXPECT_EQ(client->notification->client_fd, b.notification.endpoint.client_fd);
    // The chain holds them in order.
    ASSERT_NE(kv::clist.head, nullptr);
    EXPECT_EQ(kv::clist.head->client->id, a.id);
    EXPECT_EQ(kv::clist.head->next->client->id, b.id);
    EXPECT_EQ(kv::clist.head->next->next->client->id, c.id);
    EXPECT_EQ(kv::clist.head->next->next->next, nullptr);
}

TEST_F(RegistryTest, RemoveMarksTheLinkAndClosesBothConnections)
{
    Added a = add(), b = add(), c = add();
    const int request_fd = b.request.endpoint.client_fd;
    const int notification_fd = b.notification.endpoint.client_fd;
    kv::remove_client(b.id);
    EXPECT_EQ(kv::get_client(b.id), nullptr);
    EXPECT_NE(kv::get_client(c.id), nullptr);
    // The count covers links and not live clients: after one removal out of three it is still 3,
    // because the link stays in the chain with its flag set.
    EXPECT_EQ(kv::get_number_client(), 3);
    EXPECT_EQ(kv::clist.head->next->removed, 1);
    EXPECT_FALSE(is_open(request_fd));
    EXPECT_FALSE(is_open(notification_fd));
    EXPECT_TRUE(kvtest::wait_closed(b.request.peer.get()));
    // Again, or out of range: nothing.
    kv::remove_client(b.id);
    kv::remove_client(c.id + 5);
    kv::remove_client(-1);
    EXPECT_EQ(kv::get_number_client(), 3);
    EXPECT_NE(kv::get_client(a.id), nullptr);
}

TEST_F(RegistryTest, CleanClosesLiveClientsAndKeepsCounting)
{
    Added a = add(), b = add(), c = add();
    kv::remove_client(b.id);
    kv::clean_clientlist();
    EXPECT_EQ(kv::get_number_client(), 0);
    EXPECT_EQ(kv::clist.head, nullptr);
    // Client b is left out because its connections were already closed by the removal.
    for (Added* x : {&a, &c}) {
        EXPECT_TRUE(kvtest::wait_closed(x->request.peer.get()));
        EXPECT_TRUE(kvtest::wait_closed(x->notification.peer.get()));
        EXPECT_EQ(kv::get_client(x->id), nullptr);
    }
    // Ids are never handed out twice, and lookups go by id.
    Added d = add();
    // If the three clients had ids 5, 6 and 7, the next one gets 8, although the cleaned registry
    // then counts only 1.
    EXPECT_EQ(d.id, c.id + 1);
    EXPECT_NE(kv::get_client(d.id), nullptr);
    // The only client sits first in the chain but has an id of at least 3 after the additions
    // above, so a lookup by position would wrongly find it.
    EXPECT_EQ(kv::get_client(0), nullptr);
    EXPECT_EQ(kv::get_number_client(), 1);
}

TEST_F(RegistryTest, ClientInUseOutlivesItsRemoval)
{
    Added a = add();
    const int fd = a.request.endpoint.client_fd;
    kv::Client* held = kv::client_acquire(a.id);
    ASSERT_NE(held, nullptr);
    kv::remove_client(a.id);
    EXPECT_EQ(kv::get_client(a.id), nullptr);
    // A removed client cannot be acquired again, so the existing hold is the last one and its
    // release ends the client.
    EXPECT_EQ(kv::client_acquire(a.id), nullptr);
    // Shut down, so a blocked reader wakes, but not closed while in use.
    EXPECT_TRUE(is_open(fd));
    EXPECT_TRUE(kvtest::wait_closed(a.request.peer.get()));
    char byte;
    // Zero means end of stream: the server's own side was shut down too, not just the peer's view
    // of it.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    EXPECT_EQ(held->id, a.id);
    // The last release closes the descriptors, so held must not be used after this line.
    kv::client_release(held);
    EXPECT_FALSE(is_open(fd));
}

TEST_F(RegistryTest, ClientInUseOutlivesClean)
{
    Added a = add();
    const int fd = a.notification.endpoint.client_fd;
    kv::Client* held = kv::client_acquire(a.id);
    // Cleaning empties the chain but leaves a held client and its connection to the final release.
    kv::clean_clientlist();
    EXPECT_TRUE(is_open(fd));
    kv::client_release(held);
    EXPECT_FALSE(is_open(fd));
}

TEST_F(RegistryTest, AcquireAllListsLiveClientsInOrder)
{
    Added a = add(), b = add(), c = add();
    kv::remove_client(b.id);
    kv::Client** clients = nullptr;
    // The call takes a hold on each live client and returns their number, skipping the removed b.
    ASSERT_EQ(kv::client_acquire_all(&clients), 2);
    EXPECT_EQ(clients[0]->id, a.id);
    EXPECT_EQ(clients[1]->id, c.id);
    kv::remove_client(a.id);  // held: released by the last release
    EXPECT_TRUE(is_open(a.request.endpoint.client_fd));
    // Ends both holds. Client a had been removed, so its connection closes now; c is still
    // registered and stays available.
    kv::client_release_all(clients, 2);
    EXPECT_FALSE(is_open(a.request.endpoint.client_fd));
    EXPECT_NE(kv::get_client(c.id), nullptr);
    kv::clean_clientlist();
    // With nobody registered the result is 0 and the array pointer is null, replacing the stale
    // value left from the first call.
    EXPECT_EQ(kv::client_acquire_all(&clients), 0);
    EXPECT_EQ(clients, nullptr);
}

TEST_F(RegistryTest, ConcurrentAddLookupRemove)
{
    constexpr int threads = 4;
    constexpr int per_thread = 100;
    std::atomic<int> removed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; i++) {
                Added x = add();
                ASSERT_GE(x.id, 0);
                // The hold is taken before the removal, so for removed clients the final close
                // happens in the release, while other threads are changing the registry.
                kv::Client* held = kv::client_acquire(x.id);
                ASSERT_NE(held, nullptr);
                EXPECT_EQ(held->id, x.id);
                // Even rounds remove their client: 50 of 100 in each thread, so 200 of the 400
                // clients stay live while the count remains 400.
                if (i % 2 == 0) {
                    kv::remove_client(x.id);
                    removed++;
                }
                kv::client_release(held);
                // The result is ignored; the call only adds a concurrent reader of the registry.
                kv::get_number_client();
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(kv::get_number_client(), threads * per_thread);
    kv::Client** clients = nullptr;
    const int live = kv::client_acquire_all(&clients);
    EXPECT_EQ(live, threads * per_thread - removed.load());
    for (int i = 0; i < live; i++) {
        if (i > 0) {
            // Strictly rising ids show both that the chain kept its order and that no id was given
            // to two threads.
            EXPECT_LT(clients[i - 1]->id, clients[i]->id);
        }
        kv::client_release(clients[i]);
    }
    // The holds were released one by one above, so the array itself still has to be freed here.
    std::free(clients);
}
