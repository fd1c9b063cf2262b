// The MPSSE engine of channel A: a streaming command parser, the GPIO pins and the
// shifter, wired to the flash as the module is (ADBUS0 clock, ADBUS1 data out to
// DI, ADBUS2 data in from DO, ADBUS3 chip select, active low).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sim/clock.h"
#include "sim/flash.h"
#include "sim/rx_queue.h"

namespace vornasim {

class Mpsse {
public:
    Mpsse(Flash& flash, RxQueue& rx, VirtualClock& clock);

    // The engine's registers and the command it is part way through: the chip keeps
    // them while it has power, whoever opened the channel.
    struct State {
        std::uint8_t lowValue = 0;
        std::uint8_t lowDirection = 0;
        std::uint8_t highValue = 0;
        std::uint8_t highDirection = 0;
        std::uint16_t divisor = 0;
        bool divideBy5 = true;
        bool loopback = false;
        bool stalled = false;

        std::array<std::uint8_t, 3> command{};
        std::size_t commandHave = 0;
        std::size_t commandNeed = 0;
        std::uint8_t dataOpcode = 0;
        std::size_t dataLeft = 0;
    };
    const State& state() const { return state_; }
    void setState(const State& state) { state_ = state; }

    // Power-on state: every pin an input, divisor 0 with divide-by-5, no loopback.
    void reset();
    // The pins float: chip select is pulled high, which ends any flash command.
    void release();
    // Commands and their parameters may be split anywhere between calls.
    void feed(const std::uint8_t* data, std::size_t n);
    // Drops a half-received command and leaves a wait on GPIOL1.
    void dropPendingInput();
    // ADBUS as the chip reads it.
    std::uint8_t pins() const { return readLowPins(); }
    // Whether the control line (ADBUS7) stopped holding the FPGA off the flash (it was
    // driven high, and is now driven low or an input) since this was last asked.
    bool takeControlFall() { return std::exchange(controlFell_, false); }

private:
    struct Shift {
        bool outOnFalling;
        bool bitMode;
        bool inOnFalling;
        bool lsbFirst;
        bool write;
        bool read;
    };

    static Shift decode(std::uint8_t opcode);
    static std::size_t commandLength(std::uint8_t opcode);

    void run(const std::uint8_t* command);
    void shiftBytes(const Shift& shift, const std::uint8_t* out, std::size_t n);
    void shiftBitCommand(const Shift& shift, std::uint8_t out, int bits);
    void shiftBits(const Shift& shift, const std::uint8_t* out, std::size_t bits, std::uint8_t* in);
    void shiftTms(bool read, std::uint8_t data, int bits);
    void clockOnly(std::size_t bits);
    void waitOnGpiol1(std::uint8_t opcode, std::size_t clockBits);
    void answer(std::uint8_t a, std::uint8_t b);

    void setLowPins(std::uint8_t value, std::uint8_t direction);
    bool controlHeld() const;
    std::uint8_t readLowPins() const;
    std::uint8_t readHighPins() const;
    bool chipSelectLow() const;
    bool flashClocked() const;
    bool dataOutLevel() const;
    bool dataInLevel() const;
    void setDataOut(bool level);
    Picos bitTime(std::uint64_t bits) const;

    Flash& flash_;
    RxQueue& rx_;
    VirtualClock& clock_;

    State state_;
    bool controlFell_ = false;
};

}  // namespace vornasim
