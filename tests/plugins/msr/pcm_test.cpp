// The counter layer (libpcm) on a fake device tree: topology, what makes it good, the
// registers program(), resetPMU() and cleanup() write, the busy check, counter and energy reads.
#include <cmath>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "pcm/pcm.h"
#include "pcm/pcm_control.h"

namespace {

using msrtest::FakeCpuid;
using msrtest::FakeMachine;

// The bit that, set in a select register left by someone else, makes the layer report the PMU
// busy.
constexpr uint64_t kEnableBit = uint64_t{1} << 22;
// Four event selects handed to program(); each has bit 22 set.
const uint64_t kSelects[4] = {0x4383D0, 0x43015C, 0x43025C, 0x43FFC4};

// Four CPUs on two sockets: CPUs 0 and 1 on package 0, 2 and 3 on package 1.
class PcmLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    pcm_control::set_root(machine.root());
    pcm_control::set_cpuid(FakeCpuid(4));
  }
  void TearDown() override {
    // Deleting the remembered instance lets the next getInstance() build a new one; deleting null
    // does nothing.
    delete instance;
    pcm_control::reset();
  }
  // Remembers the singleton for TearDown; getInstance() returns the same pointer until it is
  // deleted.
  pcm::PCM* open() { return instance = pcm::PCM::getInstance(); }

  static pcm::CustomCoreEventSetup setup(uint32_t counters) {
    pcm::CustomCoreEventSetup s;
    s.general_counters = counters;
    s.event_selects = kSelects;
    return s;
  }

  FakeMachine machine{4, 2};
  pcm::PCM* instance = nullptr;
};

// Sockets 0 and 1 have a package energy counter, socket 2 does not exist, and no DRAM counter is
// offered; the codename lookup takes an optional model.
TEST_F(PcmLayer, FindsTheCpusSocketsAndProcessor) {
  pcm::PCM* p = open();
  ASSERT_TRUE(p->good()) << p->errorText();
  EXPECT_EQ(p->errorText(), "");
  EXPECT_EQ(pcm::PCM::getInstance(), p);
  EXPECT_EQ(p->getNumSockets(), 2u);
  EXPECT_EQ(p->getMaxCustomCoreEvents(), 4);
  EXPECT_EQ(p->getCPUBrandString(), "Fake Processor 2.0GHz");
  EXPECT_EQ(p->getUArchCodename(), "Skylake-SP");
  EXPECT_EQ(p->getUArchCodename(0x8F), "Sapphire Rapids");
  EXPECT_EQ(p->getUArchCodename(0x01), "unknown");
  EXPECT_EQ(p->getJoulesPerEnergyUnit(), msrtest::kJoulesPerUnit);
  EXPECT_NE(p->packageEnergyCounter(1), nullptr);
  EXPECT_EQ(p->packageEnergyCounter(2), nullptr);
  EXPECT_EQ(p->dramEnergyCounter(0), nullptr);
}

// The count comes from CPUID and is capped at 8: 12 reported gives 8.
TEST_F(PcmLayer, TheCounterCountComesFromCpuidAndIsBounded) {
  const struct {
    uint32_t reported;
    int32_t expected;
  } cases[] = {{2, 2}, {4, 4}, {8, 8}, {12, 8}};
  for (const auto& c : cases) {
    pcm_control::set_cpuid(FakeCpuid(c.reported));
    EXPECT_EQ(open()->getMaxCustomCoreEvents(), c.expected) << c.reported;
    delete instance;
    instance = nullptr;
  }
}

// A missing device of an online CPU makes the instance not good, the error text names that path,
// and program() answers MSRAccessDenied.
TEST_F(PcmLayer, IsNotGoodWithoutTheDeviceOfAnOnlineCpu) {
  machine.remove_msr(2);
  pcm::PCM* p = open();
  EXPECT_FALSE(p->good());
  EXPECT_EQ(p->errorText(), "cannot open " + machine.msr_path(2) + ": No such file or directory");
  auto s = setup(4);
  EXPECT_EQ(p->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &s), pcm::PCM::MSRAccessDenied);
}

// CPU 3 is offline, so its missing device is not needed and its state reads zero.
TEST_F(PcmLayer, AnOfflineCpuNeedsNoDevice) {
  testsupport::WriteFile(machine.root() + "/sys/devices/system/cpu/cpu3/online", "0\n");
  machine.remove_msr(3);
  pcm::PCM* p = open();
  EXPECT_TRUE(p->good()) << p->errorText();
  EXPECT_EQ(p->coreCounterState(3).instructionsRetired(), 0u);
}

// An empty root has no CPUs, which alone makes the instance not good.
TEST_F(PcmLayer, IsNotGoodWithoutCpus) {
  pcm_control::set_root(machine.root() + "/nothing");
  EXPECT_FALSE(open()->good());
}

TEST_F(PcmLayer, ProgramWritesTheEventSelectsAndEnablesTheCounters) {
  pcm::PCM* p = open();
  auto s = setup(4);
  ASSERT_EQ(p->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &s), pcm::PCM::Success);
  for (uint32_t cpu = 0; cpu < machine.cpus(); ++cpu) {
    SCOPED_TRACE(cpu);
    // Neighbouring selects share bytes in a file: each keeps its event code, the last one all.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(machine.msr(cpu, msrtest::kPerfEvtSel0 + i) & 0xFF, kSelects[i] & 0xFF);
    EXPECT_EQ(machine.msr(cpu, msrtest::kPerfEvtSel0 + 3), kSelects[3]);
    // One low enable bit per programmed general counter (4 gives 0xF) plus bit 32.
    EXPECT_EQ(machine.msr(cpu, msrtest::kGlobalCtrl), (uint64_t{1} << 32) | 0xF);
    EXPECT_EQ(machine.msr(cpu, msrtest::kFixedCtrCtrl) & 0xFFFF, 0x3u);
  }
  // cleanup() zeroes the global control and the selects on every CPU.
  p->cleanup();
  for (uint32_t cpu = 0; cpu < machine.cpus(); ++cpu) {
    EXPECT_EQ(machine.msr(cpu, msrtest::kGlobalCtrl), 0u);
    EXPECT_EQ(machine.msr(cpu, msrtest::kPerfEvtSel0), 0u);
  }
}

// Each invalid request answers UnknownError before anything is enabled.
TEST_F(PcmLayer, ProgramRefusesWhatItCannotDo) {
  pcm::CustomCoreEventSetup offcore = setup(4);
  offcore.offcore_response[1] = 1;
  pcm::CustomCoreEventSetup too_many = setup(5);
  pcm::CustomCoreEventSetup no_selects = setup(2);
  no_selects.event_selects = nullptr;
  const pcm::CustomCoreEventSetup four = setup(4);
  const struct {
    const char* name;
    const pcm::CustomCoreEventSetup* setup;
    pcm::PCM::ProgramMode mode;
  } cases[] = {
      {"no setup", nullptr, pcm::PCM::EXT_CUSTOM_CORE_EVENTS},
      {"another mode", &four, static_cast<pcm::PCM::ProgramMode>(0)},
      {"more counters than there are", &too_many, pcm::PCM::EXT_CUSTOM_CORE_EVENTS},
      {"counters without selects", &no_selects, pcm::PCM::EXT_CUSTOM_CORE_EVENTS},
      {"an off-core response", &offcore, pcm::PCM::EXT_CUSTOM_CORE_EVENTS},
  };
  pcm::PCM* p = open();
  for (const auto& c : cases) EXPECT_EQ(p->program(c.mode, c.setup), pcm::PCM::UnknownError) << c.name;
  EXPECT_EQ(machine.msr(0, msrtest::kGlobalCtrl), 0u);
}

// The fault sits on CPU 3, after CPUs 0..2 were programmed: EPERM gives MSRAccessDenied, ENOSPC
// UnknownError, and CPU 0's global control is zeroed again in both cases.
TEST_F(PcmLayer, DeviceWriteFailuresAreSortedByCause) {
  const struct {
    bool refused;  // EPERM: no right to write MSRs; otherwise another failure
    pcm::PCM::ErrorCode expected;
  } cases[] = {{true, pcm::PCM::MSRAccessDenied}, {false, pcm::PCM::UnknownError}};
  for (const auto& c : cases) {
    FakeMachine faulty(4, 2);
    if (c.refused)
      faulty.refuse_writes(3);
    else
      faulty.fail_writes(3);
    pcm_control::set_root(faulty.root());
    pcm::PCM* p = open();
    ASSERT_TRUE(p->good()) << p->errorText();
    auto s = setup(4);
    EXPECT_EQ(p->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &s), c.expected);
    // Whatever was set up before the failure is switched off again.
    EXPECT_EQ(faulty.msr(0, msrtest::kGlobalCtrl), 0u);
    delete instance;
    instance = nullptr;
  }
}

// An enabled select on CPU 1 makes program() refuse with PMUBusy and leave it untouched;
// resetPMU() clears it, and the instance's own programming later neither makes it busy nor blocks
// programming again.
TEST_F(PcmLayer, CountersEnabledBySomeoneElseMakeThePmuBusyUntilReset) {
  machine.set_msr(1, msrtest::kPerfEvtSel0 + 3, kEnableBit | 0x3C);
  pcm::PCM* p = open();
  EXPECT_TRUE(p->pmuBusy());
  auto s = setup(4);
  EXPECT_EQ(p->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &s), pcm::PCM::PMUBusy);
  EXPECT_EQ(machine.msr(1, msrtest::kPerfEvtSel0 + 3), kEnableBit | 0x3C) << "a busy PMU is left alone";

  p->resetPMU();
  EXPECT_EQ(machine.msr(1, msrtest::kPerfEvtSel0 + 3), 0u);
  EXPECT_FALSE(p->pmuBusy());
  ASSERT_EQ(p->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &s), pcm::PCM::Success);
  EXPECT_FALSE(p->pmuBusy()) << "the instance's own counters do not make it busy";
  EXPECT_EQ(p->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &s), pcm::PCM::Success);
}

// Before program() the custom counts read 0; with two counters programmed, bytes 1,2,3,4 give
// 0x04030201 and 0x040302; counter 2, index 99 and CPU 99 all read 0.
TEST_F(PcmLayer, CoreStatesHoldInstructionsAndTheProgrammedCounters) {
  machine.set_msr(2, msrtest::kFixedCtr0, 123456789012345);
  machine.set_counter_bytes(2, {1, 2, 3, 4});
  pcm::PCM* p = open();
  EXPECT_EQ(pcm::getCoreCounterState(2).customEventCount(0), 0u) << "nothing programmed yet";
  auto s = setup(2);
  ASSERT_EQ(p->program(pcm::PCM::EXT_CUSTOM_CORE_EVENTS, &s), pcm::PCM::Success);
  pcm::CoreCounterState state = pcm::getCoreCounterState(2);
  EXPECT_EQ(state.instructionsRetired(), 123456789012345u);
  EXPECT_EQ(state.customEventCount(0), 0x04030201u);
  EXPECT_EQ(state.customEventCount(1), 0x040302u);
  EXPECT_EQ(state.customEventCount(2), 0u) << "not programmed";
  EXPECT_EQ(state.customEventCount(99), 0u);
  EXPECT_EQ(pcm::getCoreCounterState(99).instructionsRetired(), 0u) << "no such CPU";
}

// 0xFFFFFFF0 then 0x10 is read as a wrap and gives 0x100000010; 0x20 after that is no wrap and
// gives 0x100000020.
TEST_F(PcmLayer, EnergyCountersAreWidenedAcrossTheirWrap) {
  machine.set_energy(1, 0xFFFFFFF0);
  pcm::PCM* p = open();
  pcm::EnergyCounter* counter = p->packageEnergyCounter(1);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->read(), 0xFFFFFFF0u);
  machine.set_energy(1, 0x10);
  EXPECT_EQ(counter->read(), 0x100000010u);
  machine.set_energy(1, 0x20);
  EXPECT_EQ(counter->read(), 0x100000020u);
}

// Deleting the instance drops it, so the next getInstance() opens the devices again and sees CPU
// 0's missing file.
TEST_F(PcmLayer, ANewInstanceFollowsTheDeletedOne) {
  pcm::PCM* first = open();
  delete first;
  instance = nullptr;
  machine.remove_msr(0);
  pcm::PCM* second = open();
  EXPECT_FALSE(second->good()) << "a new instance looks at the devices again";
}

}  // namespace
