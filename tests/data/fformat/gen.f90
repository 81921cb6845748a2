! Regenerate the table: gfortran gen.f90 -o /tmp/gen && /tmp/gen > cases.txt  (in this folder)
!
! Prints one line per case: format|items|result.  Items are ';'-separated:
! R<16 hex digits of the double>=<value for the reader>, I<decimal>, A<text>, L<T|F>.
! The result is the records written, joined by '\', or !ERROR when the
! run-time library refuses the format or an item.  Every format that should
! fail is used only once, since gfortran caches a format once it has parsed it.
program gen
  implicit none
  integer :: u
  integer :: i, j, k, d
  real(8) :: b, r_sc, p10
  real(8), parameter :: vals(*) = [ &
       0d0, 1d0, -1d0, 0.5d0, -0.5d0, 0.1d0, 0.09999d0, 0.099995d0, 0.0999995d0, 0.95d0, &
       0.995d0, 0.9999995d0, 1.5d0, -2.25d0, 3.14159265358979d0, 9.5d0, 9.9999d0, 9.99995d0, 10d0, &
       99.5d0, 123.456d0, 999.9995d0, 1000d0, 12345.6789d0, 99999.4d0, 99999.5d0, -99999.5d0, &
       99999.49999d0, 1d5, 123456.789d0, 1.5d7, -1.5d7, 1d10, 1d15, 1d16, 1d22, 1d23, 1d99, &
       1d100, -1d100, 1d-3, 1d-5, -1d-5, 1.234567d-10, 1d-99, 1d-100, 1d-300, &
       2.2250738585072014d-308, 0.125d0, 0.375d0, 2.5d0, 0.05d0, 0.0625d0, 7.0d0, -0.001d0]
  real(8), parameter :: few(*) = [0d0, 1d0, -1d0, 0.5d0, 0.1d0, 1.5d0, -2.25d0, 3.14159265358979d0, &
       99999.5d0, 1d5, 1.5d7, 1d-5, 1d100, -1d-100, 0.125d0, 2.5d0, 12345.6789d0]
  integer(8), parameter :: ivals(*) = [0_8, 1_8, -1_8, 7_8, 42_8, -42_8, 999_8, -999_8, 1000_8, &
       12345_8, -12345_8, 99999_8, 100000_8, 123456789_8, huge(1_8), -huge(1_8) - 1_8]
  character(len=12), parameter :: ifmts(*) = [character(len=12) :: '(I1)', '(I2)', '(I3)', '(I4)', &
       '(I5)', '(I6)', '(I10)', '(I20)', '(I0)', '(I5.3)', '(I5.5)', '(I5.0)', '(I3.0)', '(I0.3)', &
       '(I8)', '(SP,I5)', '(G10.3)', '(I 5)']
  character(len=12), parameter :: ffmts(*) = [character(len=12) :: '(F8.3)', '(F10.4)', '(F5.1)', &
       '(F4.1)', '(F3.0)', '(F6.0)', '(F12.6)', '(F20.10)', '(F0.3)', '(F0.0)', '(F1.0)', '(F2.0)', &
       '(F25.17)', '(SP,F8.3)', '(f8.3)']
  character(len=12), parameter :: kffmts(*) = [character(len=12) :: '(1PF10.3)', '(2PF10.3)', &
       '(-1PF10.3)', '(-2PF10.4)', '(-3PF10.1)', '(3PF12.2)', '(-5PF8.1)', '(1P,F10.3)']
  character(len=14), parameter :: efmts(*) = [character(len=14) :: '(E12.4)', '(E10.3)', '(E9.2)', &
       '(E8.1)', '(E15.8)', '(E25.17)', '(E12.4E3)', '(E12.4E1)', '(E10.3E0)', '(1PE12.4)', &
       '(2PE12.4)', '(-1PE12.4)', '(-3PE12.4)', '(5PE12.4)', '(1PE10.0)', '(D12.4)', '(1PD13.5)', &
       '(ES12.4)', '(ES10.2E3)', '(ES8.1)', '(EN12.3)', '(EN14.4E3)', '(EN9.1)', '(SP,E12.4)', &
       '(1PE12.4E1)']
  character(len=14), parameter :: gfmts(*) = [character(len=14) :: '(G12.5)', '(G10.3)', '(G15.8)', &
       '(G8.1)', '(G12.5E3)', '(G14.6E4)', '(2PG12.5)', '(-1PG12.5)', '(G11.5)', '(G6.1)', &
       '(SP,G12.5)', '(1PG13.6)', '(1PG22.15)', '(G25.17)', '(1PG13. 6)', '(g12.5)']
  character(len=12), parameter :: texts(*) = [character(len=12) :: '', 'x', 'abc', 'hello world']
  character(len=10), parameter :: afmts(*) = [character(len=10) :: '(A)', '(A1)', '(A3)', '(A5)', &
       '(A12)', '(G6.2)']
  real(8) :: inf, nan, zero

  open(newunit=u, status='scratch', form='formatted', access='sequential', recl=10000)
  zero = 0d0
  inf = 1d0 / zero
  nan = zero / zero

  ! Integers
  do i = 1, size(ifmts)
    do j = 1, size(ivals)
      call case_i(trim(ifmts(i)), ivals(j))
    end do
  end do

  ! Fw.d and kPFw.d
  do i = 1, size(ffmts)
    do j = 1, size(vals)
      call case_r(trim(ffmts(i)), vals(j))
    end do
    call case_r(trim(ffmts(i)), -0d0)
  end do
  do i = 1, size(kffmts)
    do j = 1, size(few)
      call case_r(trim(kffmts(i)), few(j))
    end do
  end do
  call case_r('(-1PF6.0)', 76705d0)
  call case_r('(-3PF22.1)', -78250d0)
  call case_r('(-4PF8.0)', 5000d0)
  call case_r('(-4PF8.0)', 6000d0)
  call case_r('(-4PF8.0)', 25000d0)

  ! Ew.d[Ee], kPEw.d, D, ES, EN
  do i = 1, size(efmts)
    do j = 1, size(few)
      call case_r(trim(efmts(i)), few(j))
    end do
    call case_r(trim(efmts(i)), -0d0)
    call case_r(trim(efmts(i)), 1d-300)
    call case_r(trim(efmts(i)), 999.96d0)
    call case_r(trim(efmts(i)), 9.9996d0)
  end do
  do j = 1, size(vals)
    call case_r('(E13.5)', vals(j))
    call case_r('(ES13.5)', vals(j))
    call case_r('(EN13.4)', vals(j))
  end do
  call case_r('(EN26.13)', 1d23)
  call case_r('(EN22.14)', 1d-7)
  call case_r('(EN12.2)', 999.94d0)
  call case_r('(EN12.2)', -999.94d0)
  ! Exponent fields of more digits than any exponent has, and wider than the field
  do j = 1, size(few)
    call case_r('(E30.4E20)', few(j))
    call case_r('(E3.4E39)', few(j))
    call case_r('(1PE40.4E30)', few(j))
    call case_r('(ES40.4E30)', few(j))
    call case_r('(EN40.4E30)', few(j))
    call case_r('(G40.4E30)', few(j))
    call case_r('(E20.4E17)', few(j))
  end do

  ! Gw.d: both branches, around the thresholds
  do i = 1, size(gfmts)
    do j = 1, size(vals)
      call case_r(trim(gfmts(i)), vals(j))
    end do
    call case_r(trim(gfmts(i)), -0d0)
  end do
  call case_r('(G12.5)', nearest(0.1d0, -1d0))
  call case_r('(G12.5)', 0.1d0 - 0.5d-6)
  call case_r('(G12.5)', nearest(0.1d0 - 0.5d-6, -1d0))
  call case_r('(G12.5)', nearest(99999.5d0, -1d0))
  call case_r('(G12.5)', nearest(99999.5d0, 1d0))

  ! 1PGw.d with w = d + 7 (the number format for precisions 1 to 15), and
  ! Gw.d, at and next to every place where the choice of F or E changes
  do d = 1, 15
    r_sc = 1d0 - 0.5d0 / (10d0**d)
    do j = -2, d + 1
      p10 = 1d0
      do k = 1, abs(j)
        p10 = p10 * 10d0
      end do
      if (j < 0) p10 = 1d0 / p10
      b = p10 * r_sc
      call case_r(pgfmt(d, 1), b)
      call case_r(pgfmt(d, 1), nearest(b, -1d0))
      call case_r(pgfmt(d, 1), nearest(b, 1d0))
      call case_r(pgfmt(d, 1), -b)
      if (mod(d, 4) == 1) then
        call case_r(pgfmt(d, 0), b)
        call case_r(pgfmt(d, 0), nearest(b, -1d0))
      end if
    end do
    call case_r(pgfmt(d, 1), 0d0)
    call case_r(pgfmt(d, 1), 3.14159265358979d0)
    call case_r(pgfmt(d, 1), -1d-100)
    call case_r(pgfmt(d, 1), 1.7976931348623157d308)
  end do

  ! Non-finite values
  call case_r('(F8.3)', inf)
  call case_r('(F8.3)', -inf)
  call case_r('(F3.1)', inf)
  call case_r('(F3.1)', -inf)
  call case_r('(F2.0)', inf)
  call case_r('(F9.2)', -inf)
  call case_r('(SP,F8.3)', inf)
  call case_r('(E12.4)', nan)
  call case_r('(G12.5)', -inf)
  call case_r('(1PG13.6)', nan)
  call case_r('(1PG13.6)', inf)
  call case_r('(-3PE12.4)', nan)

  ! Texts and logicals
  do i = 1, size(afmts)
    do j = 1, size(texts)
      call case_a(trim(afmts(i)), trim(texts(j)))
    end do
  end do
  call case_l('(L1)', .true.)
  call case_l('(L1)', .false.)
  call case_l('(L2)', .true.)
  call case_l('(L5)', .false.)
  call case_l('(G3.1)', .true.)

  ! Records, positions, literals, groups and reversion
  call case_rra('(2F8.3,A1)', 1.5d0, -2.25d0, '#')
  call case_rra('(2F8.3,A1)', 1d10, 0d0, '#')
  call case_ra('(F8.3,A1)', 3.14159d0, '?')
  call case_ra('(1PG13.6,A1)', 3.14159d0, '?')
  call case_ra('(I5,A1)', 1.5d0, '?')
  call case_ia('(I5,1X,A)', 42_8, 'atoms')
  call case_ia('(I5,A1)', 123456_8, '?')
  call case_ia('(I6,A1)', 2_8, '?')
  call case_ia('(2I5)', 1_8, 'x')
  call case_la('(L2,A1)', .true., '?')
  call case_aa('(A,5X,A)', 'ab', 'c')
  call case_aa('(A,T10,A)', 'ab', 'c')
  call case_aa('(A,TR3,A)', 'ab', 'c')
  call case_aa('(A,T10,A,TL5,A)', 'ab', 'c')
  call case_aa('(A,/,A)', 'ab', 'c')
  call case_aa('(A,2/,A)', 'ab', 'c')
  call case_aa('(A,:,"+x")', 'ab', 'c')
  call case_aa('(A2,A2)', 'abcdef', 'g')
  call case_a('(A,5X)', 'ab')
  call case_a('(A,T20)', 'ab')
  call case_a('(5X,A)', 'ab')
  call case_a('(T3,A)', 'ab')
  call case_a('(A,TL1,A)', 'ab')
  call case_a('("[",A,"]")', 'ab')
  call case_a("('it''s ',A)", 'ab')
  call case_a('("say """,A,"""")', 'ab')
  call case_a('(3Habc,A)', 'ab')
  call case_a('(A,"x")', 'ab')
  call case_rr('(F8.3)', 1.5d0, 2.5d0)
  call case_rr('(F8.3," m")', 1.5d0, 2.5d0)
  call case_rr('(F8.3,:," m")', 1.5d0, 2.5d0)
  call case_rr('("v=",2(F6.2,1X))', 1.5d0, 2.5d0)
  call case_rr('(1PG13.6)', 1.5d0, 1.5d7)
  call case_rr('(1PE12.4,E12.4)', 1.5d0, 1.5d0)
  call case_rr('(1P,E12.4,0P,E12.4)', 1.5d0, 1.5d0)
  call case_rr('(2PE12.4,F8.3)', 1.5d0, 1.5d0)
  call case_rr('(1P2E10.3)', 1.5d0, -2.5d0)
  call case_rr('(SP,F8.3,SS,F8.3)', 1.5d0, 1.5d0)
  call case_rr('(SP,F8.3,S,F8.3)', 1.5d0, 1.5d0)
  call case_rr('(BN,F8.3,BZ,F8.3)', 1.5d0, 1.5d0)
  call case_rr('(F8.3/F8.3)', 1.5d0, 2.5d0)
  call case_rr('(" a",(F5.1))', 1.5d0, 2.5d0)
  call case_rr('(2(F5.1,"+"))', 1.5d0, 2.5d0)
  call case_rr('(F5.1,2(1X,F4.1))', 1.5d0, 2.5d0)
  call case_rr('(3F6.2)', 1.5d0, 2.5d0)
  call case_rr('(F8.3,E12.4)', 1.5d0, 2.5d0)
  call case_rr('( F8 . 3 , E 12.4 )', 1.5d0, 2.5d0)
  call case_rrrr('(F5.1,2(F5.1,"+"))', 1d0, 2d0, 3d0, 4d0)
  call case_rrrr('(2(F4.1),(F4.1,"x"))', 1d0, 2d0, 3d0, 4d0)
  call case_rrrr('(F4.1,2(F4.1,(F4.1)))', 1d0, 2d0, 3d0, 4d0)
  call case_rrrr('(F4.1,2(2(F4.1)),"e")', 1d0, 2d0, 3d0, 4d0)
  call case_rrrr('(DP,F5.1)', 1d0, 2d0, 3d0, 4d0)
  call case_rrrr('(F5.1,X,F5.1)', 1d0, 2d0, 3d0, 4d0)
  call case_rrrr('(F5.1/)', 1d0, 2d0, 3d0, 4d0)
  call case_i('("n=",I3)', 7_8)
  call case_i('(I3,"+",I3)', 7_8)
  call case_i('(I5,)', 7_8)
  call case_i('(I5A3)', 7_8)
  call case_i('(I5)junk', 7_8)

  ! List-directed output of one real or one 8-byte integer (format '*')
  do j = 1, size(vals)
    call case_ld_r(vals(j))
    call case_ld_r(-vals(j))
  end do
  call case_ld_r(-0d0)
  call case_ld_r(nearest(0.1d0, -1d0))
  call case_ld_r(nearest(0.1d0, 1d0))
  call case_ld_r(0.1d0 - 0.5d-18)
  call case_ld_r(nearest(1d17, -1d0))
  call case_ld_r(99999999999999992d0)
  call case_ld_r(1d17)
  call case_ld_r(nearest(1d17, 1d0))
  call case_ld_r(123456789012345678d0)
  call case_ld_r(2d0 / 3d0)
  call case_ld_r(99999.999999999999d0)
  call case_ld_r(nearest(0d0, 1d0))
  call case_ld_r(huge(1d0))
  call case_ld_r(-huge(1d0))
  call case_ld_r(inf)
  call case_ld_r(-inf)
  call case_ld_r(nan)
  do j = 1, size(ivals)
    call case_ld_i(ivals(j))
  end do

  ! Formats and items the run-time library refuses
  call case_r('(I5)', 1.5d0)
  call case_i('(F8.3)', 5_8)
  call case_i('(E12.4)', 5_8)
  call case_i('(G12.5)(', 5_8)
  call case_a('(F8.3)', 'abc')
  call case_a('(I5)', 'abc')
  call case_l('(I5)', .true.)
  call case_r('(6PE12.4)', 1.5d0)
  call case_r('(E10.0)', 1.5d0)
  call case_r('(G10.0)', 1.5d0)
  call case_r('(-4PE12.4)', 1.5d0)
  call case_r('(F8)', 1.5d0)
  call case_r('(E12)', 1.5d0)
  call case_r('(G12)', 1.5d0)
  call case_i('(I3.5)', 5_8)
  call case_i('(,I5)', 5_8)
  call case_i('(I5,,I5)', 5_8)
  call case_i('()', 5_8)
  call case_i('("x")', 5_8)
  call case_i('(2PI5)', 5_8)
  call case_i('(I5', 5_8)
  call case_i('I5', 5_8)
  call case_i('(Q5)', 5_8)
  call case_a('("abc)', 'x')

contains

  function pgfmt(d, p) result(f)
    integer, intent(in) :: d, p
    character(len=16) :: f
    if (p == 1) then
      write(f, '("(1PG",I0,".",I0,")")') d + 7, d
    else
      write(f, '("(G",I0,".",I0,")")') d + 7, d
    end if
  end function

  function hexr(x) result(s)
    real(8), intent(in) :: x
    character(len=48) :: s
    character(len=16) :: h
    character(len=30) :: v
    write(h, '(Z16.16)') transfer(x, 0_8)
    write(v, '(ES24.16E3)') x
    s = 'R' // h // '=' // trim(adjustl(v))
  end function

  function item_i(n) result(s)
    integer(8), intent(in) :: n
    character(len=24) :: s
    write(s, '("I",I0)') n
  end function

  function item_l(v) result(s)
    logical, intent(in) :: v
    character(len=2) :: s
    s = 'LF'
    if (v) s = 'LT'
  end function

  ! Writes the case line from what the last write left on the scratch unit.
  subroutine emit(f, items, ios)
    character(len=*), intent(in) :: f, items
    integer, intent(in) :: ios
    character(len=4000) :: rec, res
    integer :: n, m, st
    if (ios /= 0) then
      write(*, '(A)') f // '|' // items // '|!ERROR'
      return
    end if
    endfile(u)
    rewind(u)
    m = 0
    res = ''
    do
      read(u, '(A)', advance='no', size=n, iostat=st) rec
      if (st /= -2) exit
      if (m > 0) then
        res(m+1:m+1) = '\'
        m = m + 1
      end if
      if (n > 0) res(m+1:m+n) = rec(1:n)
      m = m + n
    end do
    write(*, '(A)') f // '|' // items // '|' // res(1:m)
  end subroutine

  subroutine case_r(f, x)
    character(len=*), intent(in) :: f
    real(8), intent(in) :: x
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) x
    call emit(f, trim(hexr(x)), ios)
  end subroutine

  subroutine case_ld_r(x)
    real(8), intent(in) :: x
    integer :: ios
    rewind(u)
    write(u, *, iostat=ios) x
    call emit('*', trim(hexr(x)), ios)
  end subroutine

  subroutine case_ld_i(n)
    integer(8), intent(in) :: n
    integer :: ios
    rewind(u)
    write(u, *, iostat=ios) n
    call emit('*', trim(item_i(n)), ios)
  end subroutine

  subroutine case_rr(f, x, y)
    character(len=*), intent(in) :: f
    real(8), intent(in) :: x, y
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) x, y
    call emit(f, trim(hexr(x)) // ';' // trim(hexr(y)), ios)
  end subroutine

  subroutine case_rrrr(f, x, y, z, t)
    character(len=*), intent(in) :: f
    real(8), intent(in) :: x, y, z, t
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) x, y, z, t
    call emit(f, trim(hexr(x)) // ';' // trim(hexr(y)) // ';' // trim(hexr(z)) // ';' // trim(hexr(t)), ios)
  end subroutine

  subroutine case_ra(f, x, s)
    character(len=*), intent(in) :: f, s
    real(8), intent(in) :: x
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) x, s
    call emit(f, trim(hexr(x)) // ';A' // s, ios)
  end subroutine

  subroutine case_rra(f, x, y, s)
    character(len=*), intent(in) :: f, s
    real(8), intent(in) :: x, y
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) x, y, s
    call emit(f, trim(hexr(x)) // ';' // trim(hexr(y)) // ';A' // s, ios)
  end subroutine

  subroutine case_i(f, n)
    character(len=*), intent(in) :: f
    integer(8), intent(in) :: n
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) n
    call emit(f, trim(item_i(n)), ios)
  end subroutine

  subroutine case_ia(f, n, s)
    character(len=*), intent(in) :: f, s
    integer(8), intent(in) :: n
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) n, s
    call emit(f, trim(item_i(n)) // ';A' // s, ios)
  end subroutine

  subroutine case_a(f, s)
    character(len=*), intent(in) :: f, s
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) s
    call emit(f, 'A' // s, ios)
  end subroutine

  subroutine case_aa(f, s, t)
    character(len=*), intent(in) :: f, s, t
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) s, t
    call emit(f, 'A' // s // ';A' // t, ios)
  end subroutine

  subroutine case_l(f, v)
    character(len=*), intent(in) :: f
    logical, intent(in) :: v
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) v
    call emit(f, item_l(v), ios)
  end subroutine

  subroutine case_la(f, v, s)
    character(len=*), intent(in) :: f, s
    logical, intent(in) :: v
    integer :: ios
    rewind(u)
    write(u, f, iostat=ios) v, s
    call emit(f, item_l(v) // ';A' // s, ios)
  end subroutine

end program
