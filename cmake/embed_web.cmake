# Packs the files of web/ into the executable: a generated C++ source holds every file's bytes
# under its name relative to the project root ("web/assets/css/style.css") with its MIME type.
#
# In a CMakeLists.txt:   include(${PROJECT_SOURCE_DIR}/cmake/embed_web.cmake)
#                        linvarro_embed_web(<target> <web folder>)
# The same file runs as the build step (cmake -P) that writes the source; it runs again when
# a file of web/ changes, and a new file is picked up by the next build (CONFIGURE_DEPENDS).

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# MIME type by lower-case extension; anything else is application/octet-stream. Text types
# carry "; charset=utf-8" (kept apart here: a ";" would split a CMake list).
function(linvarro_web_mime ext out)
  set(text_types
    ".css=text/css" ".js=text/javascript" ".mjs=text/javascript" ".html=text/html"
    ".htm=text/html" ".txt=text/plain" ".xml=text/xml")
  set(types
    ".json=application/json" ".map=application/json"
    ".png=image/png" ".jpg=image/jpeg" ".jpeg=image/jpeg" ".gif=image/gif"
    ".svg=image/svg+xml" ".ico=image/vnd.microsoft.icon" ".webp=image/webp" ".bmp=image/bmp"
    ".woff=font/woff" ".woff2=font/woff2" ".ttf=font/ttf" ".otf=font/otf"
    ".eot=application/vnd.ms-fontobject")
  set(result "application/octet-stream")
  foreach(pair IN LISTS text_types types)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 value)
    if(key STREQUAL ext)
      set(result "${value}")
      if(pair IN_LIST text_types)
        string(APPEND result "; charset=utf-8")
      endif()
      break()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The page's third-party files come from their Debian packages (scripts/install-deps installs
# them) and are packed from where the packages put them, under the name the page asks for:
# "<name below web/>=<installed file>". They are never kept in the repository.
set(LINVARRO_WEB_PACKAGED
  "assets/js/jquery.min.js=/usr/share/javascript/jquery/jquery.min.js"
  "assets/js/popper.min.js=/usr/share/javascript/popper.js/umd/popper.min.js"
  "assets/js/bootstrap.min.js=/usr/share/javascript/bootstrap4/js/bootstrap.min.js"
  "assets/css/bootstrap.min.css=/usr/share/javascript/bootstrap4/css/bootstrap.min.css"
  "assets/js/i18next.min.js=/usr/share/javascript/i18next/i18next.min.js"
  "assets/css/font-awesome.min.css=/usr/share/fonts-font-awesome/css/font-awesome.min.css"
  "assets/fonts/fontawesome-webfont.woff2=/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff2"
  "assets/fonts/fontawesome-webfont.woff=/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff"
  "assets/fonts/fontawesome-webfont.ttf=/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf"
  "assets/fonts/roboto/Roboto-Regular.ttf=/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf"
  "assets/fonts/roboto/Roboto-Medium.ttf=/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf"
  "assets/fonts/roboto/Roboto-Bold.ttf=/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"
  # From the npm registry, pinned by scripts/npm/package-lock.json.
  "assets/js/qrcode.min.js=<root>/scripts/npm/node_modules/qrcode-generator/qrcode.js")

# LINVARRO_WEB_PACKAGED with <root> replaced by the project folder.
function(linvarro_web_packaged root out)
  string(REPLACE "<root>" "${root}" list "${LINVARRO_WEB_PACKAGED}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

# The installed files of LINVARRO_WEB_PACKAGED; a missing one stops the build with its name.
function(linvarro_web_packaged_files root out)
  linvarro_web_packaged("${root}" list)
  set(paths "")
  foreach(pair IN LISTS list)
    string(FIND "${pair}" "=" eq)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${path} is missing: run scripts/install-deps (the web page packs it)")
    endif()
    list(APPEND paths "${path}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# The files to pack: everything under the folder except hidden files and editor leftovers.
function(linvarro_web_files web_dir out)
  file(GLOB_RECURSE all LIST_DIRECTORIES false ${ARGN} "${web_dir}/*")
  set(files "")
  foreach(f IN LISTS all)
    get_filename_component(base "${f}" NAME)
    if(base MATCHES "^\\." OR base MATCHES "~$")
      continue()
    endif()
    list(APPEND files "${f}")
  endforeach()
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

function(linvarro_write_web_source web_dir root out_file)
  linvarro_web_files("${web_dir}" files)
  linvarro_web_packaged_files("${root}" packaged)
  linvarro_web_packaged("${root}" packaged_pairs)
  # "name|file" of every file to pack, sorted by name.
  set(entries "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH name "${root}" "${f}")
    list(APPEND entries "${name}|${f}")
  endforeach()
  file(RELATIVE_PATH web_rel "${root}" "${web_dir}")
  foreach(pair IN LISTS packaged_pairs)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 f)
    list(APPEND entries "${web_rel}/${name}|${f}")
  endforeach()
  list(SORT entries)
  set(body "")
  set(table "")
  set(index 0)
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} name)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${entry}" ${start} -1 f)
    get_filename_component(ext "${f}" LAST_EXT)
    string(TOLOWER "${ext}" ext)
    linvarro_web_mime("${ext}" mime)
    file(SIZE "${f}" size)
    if(size GREATER 0)
      file(READ "${f}" hex HEX)
      # A line break every 32 bytes, so compilers and editors cope.
      string(REPEAT "[0-9a-f][0-9a-f]" 32 line)
      string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    else()
      set(bytes "0x00,")
    endif()
    string(APPEND body "alignas(8) const unsigned char kFile${index}[] = {\n${bytes}\n};\n")
    string(APPEND table "    {\"${name}\", \"${mime}\", "
                        "std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    string(CONCAT text
      "// Generated by cmake/embed_web.cmake: the files of web/ (none). Do not edit.\n"
      "#include \"app/api/static_files.hpp\"\n\nnamespace app::api {\n\n"
      "std::span<const EmbeddedFile> EmbeddedFiles() { return {}; }\n\n"
      "}  // namespace app::api\n")
  else()
    string(CONCAT text
      "// Generated by cmake/embed_web.cmake: the files of web/. Do not edit.\n"
      "#include \"app/api/static_files.hpp\"\n\nnamespace app::api {\nnamespace {\n\n"
      "${body}\nconst EmbeddedFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n"
      "std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n\n"
      "}  // namespace app::api\n")
  endif()
  file(WRITE "${out_file}" "${text}")
endfunction()

function(linvarro_embed_web target web_dir)
  linvarro_web_files("${web_dir}" files CONFIGURE_DEPENDS)
  linvarro_web_packaged_files("${PROJECT_SOURCE_DIR}" packaged)
  list(APPEND files ${packaged})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_web.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DLINVARRO_WEB_DIR=${web_dir} -DLINVARRO_WEB_ROOT=${PROJECT_SOURCE_DIR}
            -DLINVARRO_WEB_OUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/embed_web.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_web.cmake
    COMMENT "Packing web/ into the executable"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED LINVARRO_WEB_OUT)
  linvarro_write_web_source("${LINVARRO_WEB_DIR}" "${LINVARRO_WEB_ROOT}" "${LINVARRO_WEB_OUT}")
endif()
