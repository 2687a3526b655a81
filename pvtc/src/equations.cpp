// Conversion equations between raw sensor codes and physical values, the factor table keyed by
// sensor signature, and the conversion and test-value operations on a sensor handle.
//
// Every operation is rounded to the precision written, in the order written: single-precision
// steps are separate float operations (the library is built with -ffp-contract=off so that no
// step is fused), and the half-step rounding of the inverse equations goes through double.
#include "pvtc_internal.h"

using namespace pvtc_impl;

namespace {

constexpr float kTwoPowMinus12 = 1.0f / 4096.0f;
constexpr float kTwoPowMinus14 = 1.0f / 16384.0f;

// 2^n as a single; beyond the single range it is infinity (no shift of n bits).
float Pow2f(uint32_t n) {
    if (n >= 128) return __builtin_inff();
    return __builtin_bit_cast(float, static_cast<uint32_t>(n + 127u) << 23);
}

// Truncation toward zero of a computed code. NaN has no code and is refused; values beyond the
// 32-bit range (infinities included) saturate.
int TruncateToCode(float f, int32_t *raw) {
    if (f != f) return PVTC_EINVAL;
    int32_t code;
    if (f >= 2147483648.0f) {
        code = INT32_MAX;
    } else if (f < -2147483648.0f) {
        code = INT32_MIN;
    } else {
        code = static_cast<int32_t>(f);
    }
    if (raw != nullptr) *raw = code;
    return PVTC_OK;
}

// x + 0.5 or x - 0.5 in double, rounded to single, then truncated.
int RoundHalfAway(float x, int32_t *raw) {
    const double d = x >= 0.0f ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
    return TruncateToCode(static_cast<float>(d), raw);
}

float TsHalfStep(uint8_t resolution) {
    return resolution > 11 ? 0.5f : static_cast<float>(1u << (11u - resolution));
}

// Coefficients of the DTS coefficient set; false for a set other than 0 and 1.
bool DtsCoefficients(const pvtc_equation_t *block, float *a, float *b) {
    switch (block->p.dts.coeff_set) {
        case 0:
            *a = block->p.dts.a0;
            *b = block->p.dts.b0;
            return true;
        case 1:
            *a = block->p.dts.a1;
            *b = block->p.dts.b1;
            return true;
        default:
            return false;
    }
}

// PD counter terms for the block's counter selection m: k (0 when m selects no counter),
// prescaler and denominator from the table entry at m.
struct PdTerms {
    uint32_t k;
    uint32_t pre;
    uint32_t den;
};

int PdCounterTerms(const pvtc_equation_t *block, PdTerms *terms) {
    const uint32_t m = block->p.pd.selection;
    terms->k = (m >= 1 && m <= 23) ? 4u : (m >= 24 && m <= 31) ? 1u : 0u;
    if (terms->k == 0) return PVTC_OK;
    if (block->p.pd.counter == nullptr) return PVTC_EBADCONF;
    const pvtc_pd_counter_param_t &e = block->p.pd.counter[m];
    if (!PdCounterEntryFits(e)) return PVTC_EBADCONF;
    terms->pre = e.s != 0 ? ((2u << e.s) & 0xFFu) : 1u;
    terms->den = ((32u << e.a) - 1u) & 0xFFu;
    return PVTC_OK;
}

}  // namespace

extern "C" {

int _pvtc_equation_ts_raw_to_float(const pvtc_equation_t *block, int32_t raw, float *value) {
    const float k = TsHalfStep(block->p.ts.resolution);
    float v = static_cast<float>(raw) - k;
    v = v * block->p.ts.b;
    v = v * kTwoPowMinus12;
    v = v + block->p.ts.a;
    if (value != nullptr) *value = v;
    return PVTC_OK;
}

int _pvtc_equation_ts_float_to_raw(const pvtc_equation_t *block, int32_t *raw, float value) {
    const float k = TsHalfStep(block->p.ts.resolution);
    float x = value - block->p.ts.a;
    x = x * 4096.0f;
    x = x / block->p.ts.b;
    x = x + k;
    return RoundHalfAway(x, raw);
}

int _pvtc_equation_vm_raw_to_float(const pvtc_equation_t *block, int32_t raw, float *value) {
    const float r = Pow2f(block->p.vm.resolution);
    // 6 x N is an integer product; 64 bits keep it exact for every 32-bit code.
    float t = static_cast<float>(6 * static_cast<int64_t>(raw));
    t = t * kTwoPowMinus14;
    const float u = static_cast<float>(static_cast<double>(t) - 3.0 / static_cast<double>(r));
    const float vref2 = block->p.vm.vref + block->p.vm.vref;
    const float scale = vref2 / 5.0f;
    const float v = (u - 1.0f) * scale;
    if (value != nullptr) *value = v;
    return PVTC_OK;
}

int _pvtc_equation_vm_float_to_raw(const pvtc_equation_t *block, int32_t *raw, float value) {
    const float r = Pow2f(block->p.vm.resolution);
    float x = value * 5.0f;
    x = x / (block->p.vm.vref + block->p.vm.vref);
    const float y = static_cast<float>(static_cast<double>(x) + 3.0 / static_cast<double>(r));
    float c = y + 1.0f;
    c = c * 16384.0f;
    c = c / 6.0f;
    return TruncateToCode(c, raw);
}

int _pvtc_equation_dts_raw_to_float(const pvtc_equation_t *block, int32_t raw, float *value) {
    float a, b;
    if (!DtsCoefficients(block, &a, &b)) return PVTC_E_INVALID_PARAM;
    float v = static_cast<float>(raw) * b;
    v = v * kTwoPowMinus12;
    v = v + a;
    if (value != nullptr) *value = v;
    return PVTC_OK;
}

int _pvtc_equation_dts_float_to_raw(const pvtc_equation_t *block, int32_t *raw, float value) {
    float a, b;
    if (!DtsCoefficients(block, &a, &b)) return PVTC_E_INVALID_PARAM;
    float x = value - a;
    x = x * 4096.0f;
    x = x / b;
    return RoundHalfAway(x, raw);
}

int _pvtc_equation_pd_raw_to_float(const pvtc_equation_t *block, int32_t raw, float *value) {
    PdTerms t{};
    const int st = PdCounterTerms(block, &t);
    if (st != PVTC_OK) return st;
    float v = 0.0f;
    if (t.k != 0) {
        // The product is taken in 32 bits, as the counter hardware does; unsigned arithmetic
        // makes its wrap-around defined.
        const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(raw) * t.k * t.pre);
        v = static_cast<float>(product) * static_cast<float>(block->p.pd.frequency);
        v = v / static_cast<float>(t.den);
    }
    if (value != nullptr) *value = v;
    return PVTC_OK;
}

int _pvtc_equation_pd_float_to_raw(const pvtc_equation_t *block, int32_t *raw, float value) {
    PdTerms t{};
    const int st = PdCounterTerms(block, &t);
    if (st != PVTC_OK) return st;
    if (t.k == 0) {
        if (raw != nullptr) *raw = 0;
        return PVTC_OK;
    }
    const float num = static_cast<float>(t.den) * value;
    float den = static_cast<float>(t.k) * static_cast<float>(block->p.pd.frequency);
    den = den * static_cast<float>(t.pre);
    return TruncateToCode(num / den, raw);
}

int _pvtc_convert_check(const pvtc_sensors_t *s, uint32_t mask, const void *out) {
    if (s == nullptr || s->group == nullptr) return PVTC_E_INVALID_GROUP;
    if ((mask & s->mask) == 0 || (mask & (mask - 1)) != 0 || out == nullptr) {
        return PVTC_E_INVALID_PARAM;
    }
    if (LowestBit(mask) >= PVTC_MAX_INSTANCES) return PVTC_E_INVALID_PARAM;
    if (s->type >= PVTC_SENSOR_TYPES) return PVTC_E_SENSOR_TYPE;
    if (s->factor == nullptr) return PVTC_EBADCONF;
    if (s->state < PVTC_STATE_CONFIGURED) return PVTC_E_INVALID_STATE;
    return PVTC_OK;
}

int pvtc_convert_raw_to_float(pvtc_sensors_t *s, uint32_t mask, uint32_t raw, float *value) {
    const int st = _pvtc_convert_check(s, mask, value);
    if (st != PVTC_OK) return st;
    const pvtc_equation_t *block = &s->group->eq[LowestBit(mask)];
    pvtc_raw_to_float_fn fn = block->raw_to_float;
    if (fn == nullptr) fn = s->factor->eq.raw_to_float;
    if (fn == nullptr) return PVTC_E_NO_IMPLEMENTED;
    return fn(block, static_cast<int32_t>(raw), value);
}

int pvtc_convert_float_to_raw(pvtc_sensors_t *s, uint32_t mask, uint32_t *raw, float value) {
    const int st = _pvtc_convert_check(s, mask, raw);
    if (st != PVTC_OK) return st;
    const pvtc_equation_t *block = &s->group->eq[LowestBit(mask)];
    pvtc_float_to_raw_fn fn = block->float_to_raw;
    if (fn == nullptr) fn = s->factor->eq.float_to_raw;
    if (fn == nullptr) return PVTC_E_NO_IMPLEMENTED;
    // The caller's code goes to the function itself (int32_t and uint32_t may alias): a
    // caller-supplied function decides alone what it stores, on success and on failure.
    return fn(block, reinterpret_cast<int32_t *>(raw), value);
}

int pvtc_set_sensor_test_value(pvtc_sensors_t *s, uint8_t instance, uint8_t channel, uint16_t fault,
                               float value) {
    if (s == nullptr || s->pvtc == nullptr) return PVTC_EINVAL;
    pvtc_t *h = s->pvtc;
    const pvtc_transport_t *t = h->cfg.transport;
    if (t == nullptr) return PVTC_E_NO_IMPLEMENTED;
    if (s->group == nullptr) return PVTC_E_INVALID_GROUP;
    if (s->state < PVTC_STATE_CONFIGURED) return PVTC_E_INVALID_STATE;
    uint32_t index = PVTC_MAX_GROUPS;
    for (uint32_t k = 0; k < h->group_count && k < PVTC_MAX_GROUPS; ++k) {
        if (&h->groups[k] == s->group) {
            index = k;
            break;
        }
    }
    if (index == PVTC_MAX_GROUPS) return PVTC_E_INVALID_GROUP;

    if (t->set_test_value_raw != nullptr) {
        uint32_t raw = 0;
        const int st = pvtc_convert_float_to_raw(s, Bit(instance), &raw, value);
        if (st != PVTC_OK) return st;
        return t->set_test_value_raw(h, s->type, index, instance, channel, raw, fault);
    }
    if (t->set_test_value != nullptr) {
        return t->set_test_value(h, s->type, index, instance, channel, fault, value);
    }
    return PVTC_E_NO_IMPLEMENTED;
}

}  // extern "C"
