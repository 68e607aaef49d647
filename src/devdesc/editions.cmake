# The runtime editions that have a device description: one row per edition
# code, with the device part of its Id and its OrderNumber. This is the only
# list of edition codes: the build composes one document per row
# (compose_editions.cmake) and generates edition_list.inc, one
# KVM_EDITION(<code>) line per row, from which the program's catalogue and its
# list of codes are made (edition_catalogue.h/.cpp).
set(kvm_editions
  "117,0004,1.0.0.0" "118,0005,1.0.0.0" "124,0006,1.0.0.0" "126,0003,1.0.0.0"
  "127,0002,1.0.0.0" "128,000c,???"     "129,000d,???"     "130,000e,???"
  "131,000f,???"     "143,0001,???"     "240,000c,1.0.0.0" "241,000d,1.0.0.0"
  "242,000e,1.0.0.0" "243,000f,1.0.0.0" "245,0009,1.0.0.0" "246,000a,1.0.0.0"
  "252,000b,1.0.0.0" "254,0008,1.0.0.0" "255,0007,1.0.0.0")

# The codes alone, in the table's (ascending) order.
set(kvm_edition_codes)
foreach(entry IN LISTS kvm_editions)
  string(REGEX REPLACE ",.*" "" code "${entry}")
  list(APPEND kvm_edition_codes ${code})
endforeach()
