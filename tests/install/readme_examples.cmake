# The README's examples are the example files, character for character:
# each file's whole content must appear in README.md (inside its code fence).
file(READ ${README} readme)
set(bad "")
foreach(name c_host.c CMakeLists.txt cpp_host.cpp py_host.py)
  file(READ ${EXAMPLES}/${name} text)
  string(FIND "${readme}" "\n${text}```\n" at)
  if(at EQUAL -1)
    list(APPEND bad ${name})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "README.md does not show these example files verbatim: ${bad}\n"
                      "Copy each file's content into its code block.")
endif()
