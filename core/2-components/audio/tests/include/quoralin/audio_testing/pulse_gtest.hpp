#pragma once
// Starts a private PulseAudio daemon inside a GoogleTest test: skips with the reason where
// pulseaudio cannot run on this machine at all, fails with the daemon's log otherwise.
//
//   QUORALIN_START_PULSE(daemon, quoralin::testing::PulseDaemonOptions{});
//   daemon.export_environment();
#include <gtest/gtest.h>

#include "quoralin/audio_testing/pulse_daemon.hpp"

#define QUORALIN_START_PULSE(var, options)                                               \
    auto var##_started = ::quoralin::testing::PulseDaemon::start(options);               \
    if (!var##_started) {                                                                \
        if (var##_started.error().unavailable) GTEST_SKIP() << var##_started.error().message; \
        FAIL() << var##_started.error().message;                                         \
    }                                                                                    \
    ::quoralin::testing::PulseDaemon& var = **var##_started
