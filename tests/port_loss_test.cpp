#include "link/port_loss.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(PortLoss, OnlyAHangUpOrAVanishedDeviceMeansThePortIsGoneNotAnEmptyRead) {
    struct loss_case {
        port_call call;
        long result;
        int error;
        bool gone;
        bool hung_up = false;  // what the port shows after the call
    };
    const loss_case cases[] = {
        {port_call::write, -1, EIO, true},
        {port_call::write, -1, ENXIO, true},
        {port_call::write, -1, ENODEV, true},
        {port_call::count, -1, EIO, true},
        {port_call::drain, -1, EIO, true},
        {port_call::read, -1, EIO, true},
        // A read that finds nothing on a port that shows a hang-up.
        {port_call::read, 0, 0, true, true},
        {port_call::read, -1, EAGAIN, true, true},
        // Bytes were counted and the read found none: another reader took them.
        {port_call::read, 0, 0, false},
        // A hang-up shown after a read that found bytes is seen at the next look.
        {port_call::read, 3, 0, false, true},
        {port_call::write, -1, EAGAIN, false, true},
        // A transfer to take up again, or a line that is only full.
        {port_call::write, -1, EINTR, false},
        {port_call::write, -1, EAGAIN, false},
        {port_call::read, -1, EINTR, false},
        {port_call::read, -1, EAGAIN, false},
        {port_call::drain, -1, EINTR, false},
        // Done, or nothing to tell.
        {port_call::write, 1, 0, false},
        {port_call::write, 0, 0, false},
        {port_call::read, 1, 0, false},
        {port_call::count, 0, 0, false},
        {port_call::count, 12, 0, false},
        // A mistake of the program's own is no loss of the device.
        {port_call::write, -1, EBADF, false},
        {port_call::count, -1, EINVAL, false},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "call " << static_cast<int>(c.call) << ", result " << c.result << ", errno "
                     << c.error << ", hung up " << c.hung_up);
        EXPECT_EQ(c.gone, port_gone(c.call, c.result, c.error, c.hung_up));
    }
}

}  // namespace
