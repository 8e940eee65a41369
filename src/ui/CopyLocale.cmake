# Copies the shipped language files (and crash-reporter texts) into the program folder.
file(MAKE_DIRECTORY ${DST})
file(GLOB files ${SRC}/*.lng ${SRC}/*.etf)
if(files)
  # COPY keeps files whose time stamps match, so this is cheap when nothing changed.
  file(COPY ${files} DESTINATION ${DST})
endif()
