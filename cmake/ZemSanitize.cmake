# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the including tree
# when ZEM_SANITIZE is ON: the main tree and the ParaView plugin's tree (scripts/sanitize.sh).
if(ZEM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
