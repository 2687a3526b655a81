#pragma once

// Reading a reply of the New Relic query API.

#include <string>

// The value text of a reply body. Three places are visited in order: element 0 of
// total.results, element 0 of current.total.results, element 0 of results. At each place the
// member values of an object (in byte-wise key order), the elements of an array, or a single
// scalar are visited; every visited value that is neither null nor an empty object or array
// replaces the text with its compact JSON form, so the last such value wins. An absent member
// or element counts as null. A body that is not exactly one JSON document (see
// parse_json_document) gives ""; the walk stops, keeping the text found so far, at a value of
// the wrong type on the way to a place.
std::string newrelic_value_text(const std::string& body);
