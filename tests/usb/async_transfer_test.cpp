// Asynchronous transfers as libusb 1.0.26 documents them: a submitted transfer stays in
// flight until an event-handling call completes it and runs its callback in that
// call's thread; a cancelled one completes as cancelled; event handling with nothing
// to complete waits its time-out in real time without moving the virtual clock; and
// threads submitting, cancelling and handling events at once do not race.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/usb/usb_client.h"

extern "C" double vornaSimVirtualSeconds(void);

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace usbtest;
constexpr int kPacket = 512;
constexpr double kLatencySeconds = 0.016;  // the latency timer after power-up
// Read status (0x05) with chip select around it, one byte in, send immediate.
const Bytes kReadStatus = {0x80, 0xF2, 0x8B, 0x11, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x87, 0x80, 0xFA, 0x8B};

struct Done {
    std::atomic<int> count{0};
    std::atomic<int> status{-1};
    std::thread::id thread;
};

void LIBUSB_CALL record(libusb_transfer* transfer) {
    auto* done = static_cast<Done*>(transfer->user_data);
    done->status = transfer->status;
    done->thread = std::this_thread::get_id();
    ++done->count;
}

class AsyncTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("VORNA_SIM_FAULTS");
        unsetenv("VORNA_SIM_DEVICES");
        unsetenv("VORNA_SIM_FLASH_DIR");
        ASSERT_EQ(libusb_init(&context), 0);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(context, &list), 1);
        ASSERT_EQ(libusb_open(list[0], &handle), 0);
        libusb_free_device_list(list, 1);
        ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
        ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
        ASSERT_EQ(libusb_control_transfer(handle, kVendorOut, kSetBitMode, kMpsse | 0x0B, kInterfaceA, nullptr, 0,
                                          kTimeoutMs),
                  0);
    }
    void TearDown() override {
        for (libusb_transfer* transfer : transfers) libusb_free_transfer(transfer);
        if (handle) libusb_close(handle);
        if (context) libusb_exit(context);
    }

    libusb_transfer* bulk(unsigned char endpoint, Bytes& buffer, Done& done) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer.data(), static_cast<int>(buffer.size()), record,
                                  &done, kTimeoutMs);
        transfers.push_back(transfer);
        return transfer;
    }

    // Handles events for up to `seconds` of real time; returns the time it took.
    double handleEvents(double seconds) {
        timeval tv{0, static_cast<suseconds_t>(seconds * 1e6)};
        const auto start = Clock::now();
        EXPECT_EQ(libusb_handle_events_timeout_completed(context, &tv, nullptr), 0);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    std::vector<libusb_transfer*> transfers;
};

TEST_F(AsyncTransfers, ATransferCompletesOnlyInEventHandlingAndInItsThread) {
    Bytes command = kReadStatus, answer(kPacket);
    Done wrote, read;
    ASSERT_EQ(libusb_submit_transfer(bulk(kOutA, command, wrote)), 0);
    ASSERT_EQ(libusb_submit_transfer(bulk(kInA, answer, read)), 0);
    EXPECT_EQ(wrote.count + read.count, 0) << "nothing completes at submission";
    std::thread::id handlerId;
    std::thread handler([&] {
        handlerId = std::this_thread::get_id();
        while (read.count == 0) handleEvents(1.0);
    });
    handler.join();
    EXPECT_EQ(wrote.count, 1);
    EXPECT_EQ(wrote.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(read.thread, handlerId) << "called back in the thread that handled events";
    EXPECT_EQ(transfers[1]->actual_length, 3) << "the status bytes and the flash's status";
    EXPECT_EQ(answer[2], 0x00);
}

// libusb only reads the flag: the caller's callback sets it for the transfer it waits on.
TEST_F(AsyncTransfers, TheCompletedFlagIsLeftToTheCaller) {
    Bytes command = kReadStatus;
    Done wrote;
    ASSERT_EQ(libusb_submit_transfer(bulk(kOutA, command, wrote)), 0);
    int completed = 0;
    timeval tv{1, 0};
    ASSERT_EQ(libusb_handle_events_timeout_completed(context, &tv, &completed), 0);
    EXPECT_EQ(wrote.count, 1);
    EXPECT_EQ(completed, 0) << "another transfer's completion is not the one waited on";
}

TEST_F(AsyncTransfers, ACancelledTransferCompletesAsCancelledAndOnlyOnce) {
    Bytes buffer(kPacket);
    Done done;
    libusb_transfer* transfer = bulk(kInA, buffer, done);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_BUSY) << "already in flight";
    EXPECT_EQ(libusb_cancel_transfer(transfer), 0);
    EXPECT_EQ(libusb_cancel_transfer(transfer), LIBUSB_ERROR_NOT_FOUND) << "already being cancelled";
    EXPECT_EQ(done.count, 0) << "cancelling does not call back by itself";
    handleEvents(1.0);
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(transfer->actual_length, 0);
    EXPECT_EQ(libusb_cancel_transfer(transfer), LIBUSB_ERROR_NOT_FOUND) << "no longer in flight";
}

// As libusb does, closing a handle takes its transfers out of flight for good: no
// callback comes, and the caller may free them at once.
TEST_F(AsyncTransfers, ClosingTheHandleDropsItsTransfersWithoutCallbacks) {
    Bytes buffer(kPacket);
    Done done;
    libusb_transfer* transfer = bulk(kInA, buffer, done);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    libusb_close(handle);
    handle = nullptr;
    EXPECT_EQ(transfer->dev_handle, nullptr);
    transfers.clear();
    libusb_free_transfer(transfer);
    handleEvents(0.05);
    EXPECT_EQ(done.count, 0);
}

// With nothing to complete the handler sleeps its time-out; an IN transfer on a quiet
// channel is answered with the status bytes alone once the latency timer runs out in
// real time. The emulated host is slower than a real one, so that wait costs no virtual
// time: only the transaction itself.
TEST_F(AsyncTransfers, WaitingTakesRealTimeAndNoVirtualTime) {
    const double before = vornaSimVirtualSeconds();
    EXPECT_GE(handleEvents(0.05), 0.05);
    EXPECT_EQ(vornaSimVirtualSeconds(), before) << "an idle wait moves no virtual time";

    Bytes buffer(kPacket);
    Done done;
    ASSERT_EQ(libusb_submit_transfer(bulk(kInA, buffer, done)), 0);
    const double took = handleEvents(1.0);
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(transfers[0]->actual_length, 2) << "the modem status alone";
    EXPECT_GE(took, kLatencySeconds * 0.9);
    EXPECT_LT(took, 0.5) << "answered when the latency timer ran out, not at the handler's time-out";
    EXPECT_NEAR(vornaSimVirtualSeconds() - before, 0.000125, 0.00001);
}

// Several threads submit, cancel and handle events at once: every transfer is called
// back exactly once, and (under ThreadSanitizer) without a race.
TEST_F(AsyncTransfers, ThreadsSubmittingCancellingAndHandlingDoNotRace) {
    constexpr int kThreads = 3, kRounds = 40;
    std::atomic<bool> running{true};
    std::vector<std::thread> handlers;
    for (int i = 0; i < 2; ++i) {
        handlers.emplace_back([&] {
            while (running) handleEvents(0.01);
        });
    }
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Bytes command = kReadStatus, answer(kPacket);
                Done wrote, read;
                libusb_transfer* out = libusb_alloc_transfer(0);
                libusb_transfer* in = libusb_alloc_transfer(0);
                libusb_fill_bulk_transfer(out, handle, kOutA, command.data(), static_cast<int>(command.size()), record,
                                          &wrote, kTimeoutMs);
                libusb_fill_bulk_transfer(in, handle, kInA, answer.data(), kPacket, record, &read, kTimeoutMs);
                if (libusb_submit_transfer(out) != 0 || libusb_submit_transfer(in) != 0) ++wrong;
                if ((round + t) % 3 == 0) libusb_cancel_transfer(in);
                while (wrote.count == 0 || read.count == 0) std::this_thread::yield();
                if (wrote.count != 1 || read.count != 1) ++wrong;
                libusb_free_transfer(out);
                libusb_free_transfer(in);
            }
        });
    }
    for (auto& client : clients) client.join();
    running = false;
    for (auto& handler : handlers) handler.join();
    EXPECT_EQ(wrong, 0);
}

// FTDI's library calls libusb_exit from its own destructor, which runs after the
// statics of every library it uses are gone: the door must still answer then.
TEST(AsyncTransfersAtExit, CallsFromADestructorAfterTheDoorsStaticsAreSafe) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static libusb_context* late = nullptr;
        struct LastToGo {
            ~LastToGo() {
                libusb_device** list = nullptr;
                libusb_get_device_list(late, &list);
                libusb_free_device_list(list, 1);
                timeval none{0, 0};
                libusb_handle_events_timeout_completed(late, &none, nullptr);
                libusb_exit(late);
            }
        };
        static LastToGo lastToGo;  // made before the door's statics, so destroyed after them
        if (libusb_init(&late) != 0) std::_Exit(2);
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
