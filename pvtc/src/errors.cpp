// Status-code names.
#include "pvtc_internal.h"

extern "C" {

// Entry k names the code PVTC_EINVAL + k, so this order must follow the numeric order of the
// status codes: one entry inserted or dropped shifts every name after it.
const char *const error_name[PVTC_ERROR_NAME_COUNT] = {
    "PVTC_EINVAL",
    "PVTC_EBADCONF",
    "PVTC_ENODEVADDR",
    "PVTC_ETIMEOUT",
    "PVTC_E_NO_IMPLEMENTED",
    "PVTC_EINIT",
    "PVTC_E_INVALID_ALARM",
    "PVTC_E_NO_PERIPHERAL",
    "PVTC_E_NO_IRQ_SRC",
    "PVTC_E_UNKNOWN_VERSION",
    "PVTC_E_INVALID_GROUP",
    "PVTC_E_INVALID_PVTC",
    "PVTC_E_INVALID_CONFIG",
    "PVTC_E_INVALID_PARAM",
    "PVTC_E_INVALID_STATE",
    "PVTC_IP_FAULT",
    "PVTC_INVAL_IP_DATA",
    "PVTC_SDA_EAUTOENBL",
    "PVTC_SDA_ESERIALACTV",
    "PVTC_E_GROUPS_NUMBER",
    "PVTC_E_SENSOR_IN_USE",
    "PVTC_E_SENSOR_TYPE",
    "PVTC_E_SENSOR_NUMBER",
    "PVTC_E_SENSOR_REINIT",
    "PVTC_E_SENSOR_SIGNATURE",
    "PVTC_E_SENSOR_RESOLUTION",
    "PVTC_E_INVALID_CHANNEL",
    "PVTC_INTERNALERR",
    "PVTC_INCORRECT_ADDRESS",
    "PVTC_LAST_ERROR",
    "PVTC_NOT_OK",
    "PVTC_OK = 0",
};

const char *pvtc_error_string(int code) {
    // Every non-negative value, not only 0, is reported as success.
    if (code >= 0) return "PVTC_OK";
    // The table covers -127 to -96; anything else negative has no name, and must not index it.
    if (code < PVTC_EINVAL || code > PVTC_EINVAL + PVTC_ERROR_NAME_COUNT - 1) {
        // The range test comes before the subtraction, so the index below is always within 0 to
        // PVTC_ERROR_NAME_COUNT - 1.
        return PVTC_UNKNOWN_ERROR_TEXT;
    }
    // Subtracting the lowest code gives a zero-based index: PVTC_EINVAL gives 0, and PVTC_EINVAL +
    // 1 gives 1, which is "PVTC_EBADCONF".
    return error_name[code - PVTC_EINVAL];
}

}  // extern "C"
