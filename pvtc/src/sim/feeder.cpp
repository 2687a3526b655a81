// Value feeders of the simulator: table, pseudo-random, triangular sweep, and the host's own
// temperature from a Linux thermal zone, converted to a TS raw code.
//
// The host temperature file is one descriptor for the whole process, shared by every feeder and
// both simulator contexts; its users are counted, so that one user's close does not take it from
// another. It is read with pread at offset 0, which re-reads the file as a rewind would, without
// the heap of a stdio stream.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "sim_internal.h"

using namespace pvtc_sim;

namespace {

constexpr uint32_t kThermalZones = 32;
constexpr const char *kZoneTypes[] = {"x86_pkg_temp\n", "soc_dts0\n", "soc_dts1\n"};
// Room for the longest known type and more: a longer first line is no known type.
constexpr size_t kTypeLineRoom = 64;
constexpr size_t kTempRoom = 32;

int g_temp_fd = -1;
uint32_t g_users = 0;

void CloseTempFile() {
    if (g_temp_fd >= 0) (void)close(g_temp_fd);
    g_temp_fd = -1;
}

// The first line of a small file, newline included, NUL-terminated; false when the file cannot
// be read, is empty or its first line does not fit the buffer.
bool FirstLine(int fd, char *line, size_t room) {
    const ssize_t n = read(fd, line, room - 1);
    if (n <= 0) return false;
    line[n] = '\0';
    char *newline = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(n)));
    if (newline != nullptr) {
        newline[1] = '\0';
    } else if (static_cast<size_t>(n) == room - 1) {
        return false;  // longer than any known type
    }
    return true;
}

// Whole-line comparison: a type is known only when it is exactly one of the names.
bool IsKnownZoneType(const char *line) {
    for (const char *type : kZoneTypes) {
        if (strcmp(line, type) == 0) return true;
    }
    return false;
}

// The temperature file of the first thermal zone of a known type; -1 when none.
int FindZone() {
    char path[64];
    for (uint32_t n = 0; n < kThermalZones; ++n) {
        snprintf(path, sizeof path, "/sys/class/thermal/thermal_zone%u/type", n);
        const int type_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (type_fd < 0) return -1;  // the zones are numbered without gaps
        char line[kTypeLineRoom];
        const bool known = FirstLine(type_fd, line, sizeof line) && IsKnownZoneType(line);
        (void)close(type_fd);
        if (!known) continue;
        snprintf(path, sizeof path, "/sys/class/thermal/thermal_zone%u/temp", n);
        const int temp_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (temp_fd >= 0) return temp_fd;
    }
    return -1;
}

// Millidegrees Celsius as "%i" reads them (decimal, or with a 0x or 0 prefix); false when the
// file holds no number, or one beyond an int.
bool ReadMillidegrees(int *t) {
    char text[kTempRoom];
    const ssize_t n = pread(g_temp_fd, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 0);
    if (end == text || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *t = static_cast<int>(v);
    return true;
}

// The inverse of the TS equation with the constants of the simulated TS sensor's factor row
// (A = -320.165, B = 689.37), without the half-step offset.
uint32_t HostTemperatureCode(int t) {
    const float degrees = static_cast<float>(t) / 1000.0f;
    const double x = (static_cast<double>(degrees) + 320.165) * 4096.0 / 689.37;
    return static_cast<uint32_t>(static_cast<int64_t>(x));
}

int NextSweep(pvtc_feeder_t *f, uint32_t *raw) {
    if (f->maximum == 0 || f->minimum >= f->maximum) return PVTC_FEEDER_EINVAL;
    if (f->rising != 0) {
        if (f->current == 0xFFFFFFFFu || f->current + 1 >= f->maximum) {
            f->current = f->maximum;
            f->rising = 0;
        } else {
            ++f->current;
        }
    } else if (f->current != 0 && f->minimum < f->current - 1) {
        --f->current;
    } else {
        f->current = f->minimum;
        f->rising = 1;
    }
    *raw = f->current;
    return PVTC_FEEDER_OK;
}

}  // namespace

extern "C" {

int _pvtc_feeder_open(void) {
    if (g_users != UINT32_MAX) ++g_users;
    CloseTempFile();
    g_temp_fd = FindZone();
    return g_temp_fd >= 0 ? PVTC_FEEDER_OK : PVTC_FEEDER_ENOFILE;
}

int _pvtc_feeder_close(void) {
    if (g_users > 0) --g_users;
    if (g_users == 0) CloseTempFile();
    return PVTC_FEEDER_OK;
}

int _pvtc_feeder_get_sensor_value(pvtc_feeder_t *f, uint32_t *raw) {
    if (f == nullptr || raw == nullptr) return PVTC_FEEDER_EINVAL;
    if (f->id > PVTC_SENSOR_DTS) return PVTC_FEEDER_EID;
    switch (f->mode) {
        case PVTC_FEEDER_TABLE:
            if (f->index >= 16) return PVTC_FEEDER_EINVAL;
            *raw = static_cast<uint32_t>(f->table[f->index]);
            return PVTC_FEEDER_OK;
        case PVTC_FEEDER_RANDOM:
            if (f->minimum >= f->maximum) return PVTC_FEEDER_EINVAL;
            *raw = f->minimum + static_cast<uint32_t>(rand()) % (f->maximum - f->minimum);
            return PVTC_FEEDER_OK;
        case PVTC_FEEDER_SWEEP:
            return NextSweep(f, raw);
        case PVTC_FEEDER_HOST_TEMPERATURE: {
            if (f->id != PVTC_SENSOR_TS) return PVTC_FEEDER_EINVAL;
            if (g_temp_fd < 0) return PVTC_FEEDER_ENOFILE;
            int t = 0;
            if (!ReadMillidegrees(&t)) return PVTC_FEEDER_ENUMBER;
            *raw = HostTemperatureCode(t);
            return PVTC_FEEDER_OK;
        }
        default:
            return PVTC_FEEDER_EINVAL;
    }
}

}  // extern "C"
