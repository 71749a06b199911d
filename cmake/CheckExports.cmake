# Fails when liblumo.so exports a symbol outside the lumo namespace (and the
# handful of C++ runtime items any shared library carries).
execute_process(COMMAND nm -D --defined-only -C ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # Unique globals ("u") are the one copy of an inline variable such as
  # std::in_place_index<N>, which unoptimised std::variant code references.
  if(line MATCHES "^[0-9a-f]+ u std::")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" sym "${line}")
  if(sym MATCHES "^(typeinfo|typeinfo name|vtable|VTT|construction vtable|guard variable|non-virtual thunk|virtual thunk|covariant return thunk)( for | to )?")
    string(REGEX REPLACE "^[a-zA-Z -]+ (for|to) " "" sym "${sym}")
  endif()
  # Exceptions that the public API throws by contract (Value's typed
  # accessors) carry their type information out, so hosts can catch them.
  if(sym MATCHES "^std::bad_variant_access$")
    continue()
  endif()
  if(sym MATCHES "^(lumo::|_init$|_fini$|__bss_start$|_edata$|_end$)")
    continue()
  endif()
  # Templates instantiated with lumo types (std::function managers and the
  # like) are weak and harmless; anything else is a leak of the hidden set.
  if(sym MATCHES "lumo::")
    continue()
  endif()
  list(APPEND bad "${sym}")
endforeach()
if(bad)
  string(REPLACE ";" "\n  " text "${bad}")
  message(FATAL_ERROR "symbols exported outside lumo::\n  ${text}")
endif()
message(STATUS "exports ok")
