# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the including tree
# when ZEM_SANITIZE is ON: the main tree and the ParaView plugin's tree (scripts/sanitize.sh).
if(ZEM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for every target when ZEM_TSAN is ON (scripts/tsan.sh, with clang): the
# library, the plugin, the host layer and their tests. Not together with ZEM_SANITIZE.
if(ZEM_TSAN)
  if(ZEM_SANITIZE)
    message(FATAL_ERROR "ZEM_TSAN and ZEM_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()
